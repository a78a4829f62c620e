// ml_service: brings the machine-learning side into service and says how far it got. One
// loading pass opens the library's vector store, checks the CLIP image encoder in the model
// folder and initialises the CLIP engine beside a watchdog that turns a hung initialisation
// into a readable error after 300 s; once the engine is up it starts the idle unloader. The
// pass blocks its thread (vector file read, engine start-up): run it on a thread of its own or
// a blocking executor, never on the asynchronous runtime's threads. The ModelState watch is
// published on "bridge:watch:ModelState".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "core/published_value.hpp"
#include "db/sql/library_database.hpp"
#include "db/photo_library.hpp"
#include "platform/error.hpp"
#include "records/status_records.hpp"
#include "records/watch_states.hpp"

namespace qm::service {

struct ModelStatus {
    bool exists = false;  // both encoder files in the model folder
    std::string model_dir;
    bool clip_ready = false;  // the engine came up once in this process
    nlohmann::json to_json() const;  // exists, version, model_dir, required_version, download_url, size_mb, clip_ready
};
// Resolves the model folder and tests the encoder files afresh; never fails.
ModelStatus model_status();

// Whether CLIP came up once in this process, and the execution provider it runs on ("CPU",
// "DirectML"; empty before any choice): the process's embedding provider's answers.
bool clip_ready();
std::string inference_backend();

// What a loading pass starts when the image model is not the one the stored vectors came from
// (they must be made again): start-up installs the vector backfill. Empty: nothing starts.
void set_model_changed_hook(std::function<void()> hook);

// The loading pass; success, or the text that says why CLIP is not up.
Result<void> load_models_job();
// The start-up load: early runtime load, the pass, the stored error and the ModelState watch.
void ml_startup();

// The watchdog of one initialisation: checks `done` every `tick`, at most `checks` times.
void clip_init_watchdog(const std::shared_ptr<std::atomic<bool>>& done, std::string model_dir,
                        std::chrono::milliseconds tick = std::chrono::seconds(1), int checks = 300);

// Starts the once-a-minute idle unloader on its first call in the process, on the main
// asynchronous runtime (each pass of checks runs on its blocking pool).
void start_idle_unloader();

// The load command's path: nothing when the model files are incomplete, nothing new when the
// engine is up or a load is already running (the loading flag is tested and set in one step),
// else one loading pass. Never fails: problems come back in load_error. Blocks for the pass.
struct LoadDeps {
    std::function<ModelStatus()> status = model_status;
    std::function<bool()> clip_ready;               // default: the engine's CLIP_READY
    std::function<Result<void>()> job = load_models_job;
};
ModelLoadResult load_existing_models(const LoadDeps& deps = {});

// The number of live vector rows of the process-wide store; 0 while none is installed.
std::uint64_t embedded_count();

// The ModelState watch's value (the state bridge's watch). model_state_update refreshes exists,
// clip_ready, model_dir and the
// backend, sets loading, and publishes.
core::PublishedValue<ModelState>& model_state_watch();
void model_state_update(bool loading);
// Sets loading unless it is set already, in one step; false when another load holds it.
bool model_state_begin_loading();
void set_model_init_hint(const std::string& hint);

}  // namespace qm::service
