// ml_service: brings the machine-learning side into service and says how far it got. One
// loading pass opens the library's vector store, checks the CLIP image encoder in the model
// folder and initialises the CLIP engine beside a watchdog that turns a hung initialisation
// into a readable error after 300 s; once the engine is up it starts the idle unloader. The
// pass blocks its thread (vector file read, engine start-up): run it on a thread of its own or
// a blocking executor, never on the asynchronous runtime's threads. The ModelState watch is
// published on "bridge:watch:ModelState".
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "core/published_value.hpp"
#include "platform/error.hpp"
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

// The loading pass; success, or the text that says why CLIP is not up.
Result<void> load_models_job();
// The start-up load: early runtime load, the pass, the stored error and the ModelState watch.
void ml_startup();

// The watchdog of one initialisation: checks `done` every `tick`, at most `checks` times.
void clip_init_watchdog(const std::shared_ptr<std::atomic<bool>>& done, std::string model_dir,
                        std::chrono::milliseconds tick = std::chrono::seconds(1), int checks = 300);

// Starts the once-a-minute idle unloader on its first call in the process.
void start_idle_unloader();

// The ModelState watch. model_state_update refreshes exists, clip_ready, model_dir and the
// backend, sets loading, and publishes.
core::PublishedValue<ModelState>& model_state_watch();
void model_state_update(bool loading);
void set_model_init_hint(const std::string& hint);
// Forwards every published ModelState to the UI's event stream (once per process).
void publish_model_state_events();

}  // namespace qm::service
