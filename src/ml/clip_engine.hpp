// clip_engine: the one door through which texts and images become CLIP embeddings (512
// L2-normalised floats). Every operation stamps the last use, makes sure the engine (or, in
// worker mode, the --clip-worker child) is ready, and either sends one request to the worker
// or runs in this process under a shared lock on the engine. In process, a failed batch
// falls back as fixed below (texts one by one; images on the CPU fallback session or one by
// one); a list either comes back whole, one vector per input in input order, or fails.
// All operations are synchronous and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ml/clip_session.hpp"
#include "ml/tokenizer.hpp"
#include "platform/error.hpp"

namespace qm::ml {

namespace fs = std::filesystem;

inline constexpr std::size_t kEmbeddingDim = 512;
using Embedding = std::vector<float>;

// The six embedding operations.
Result<Embedding> embed_text(std::string_view text);
Result<std::vector<Embedding>> embed_texts(std::span<const std::string> texts);
Result<Embedding> embed_image(std::span<const std::uint8_t> encoded);
Result<std::vector<Embedding>> embed_images(std::span<const std::vector<std::uint8_t>> encoded);
Result<Embedding> embed_image_rgb(std::span<const std::uint8_t> rgb);  // exactly 150,528 bytes
Result<std::vector<Embedding>> embed_images_rgb(std::span<const std::vector<std::uint8_t>> rgb);

// "DirectML" or "CPU" (the worker's report in worker mode); empty before any choice.
std::string current_execution_provider();
std::optional<std::string> clip_init_error();
void set_clip_init_error(std::string text);

// Whether an inference error means the GPU device was lost or reset. File names inside the
// text (paths, "image_encoder_dml.onnx", "DirectML.dll") never count.
bool is_device_lost_error(std::string_view error);
// "directml" for exactly those 8 letters in any ASCII case, else "cpu".
std::string_view ep_key(std::string_view ep_name);
// "DirectML" for the key "directml", else "CPU".
std::string ep_display_name(std::string_view key);

// Brings the engine of a model folder into service (in process: sessions, tokenizer; worker
// mode: a ready worker). Cheap when already loaded. Errors are the user's texts.
Result<void> init_clip_engine(const fs::path& model_dir);
// The readiness step before every embedding: reloads an idle-unloaded engine once.
Result<void> ensure_clip_engine_loaded();
// Called every 60 s: unloads the engine (or stops the worker) after 30 idle minutes.
bool unload_clip_if_idle();

bool clip_ready();                        // CLIP_READY: the engine came up once in this process
std::optional<fs::path> clip_model_dir(); // CLIP_MODEL_DIR

// Worker mode goes through the CLIP worker pool, which installs itself here at start-up.
enum class ClipRequestKind { text, texts, image, images, image_rgb, images_rgb };
struct ClipWorkerReady {
    std::string ep;
    std::size_t batch = 0;
};
class ClipWorkerClient {
public:
    virtual ~ClipWorkerClient() = default;
    virtual Result<ClipWorkerReady> ensure_worker(const fs::path& model_dir) = 0;  // start and await ready
    virtual Result<void> get_or_spawn(const fs::path& model_dir) = 0;              // live worker, or start one
    // One request; the reply's vectors as they came (the facade checks count and length).
    virtual Result<std::vector<Embedding>> request(ClipRequestKind kind, std::span<const std::string> texts,
                                                   std::span<const std::span<const std::uint8_t>> blobs) = 0;
    virtual bool shutdown_if_idle() = 0;   // stop the worker; true when one was running
    virtual std::string worker_ep() = 0;   // empty before a worker reported ready
    virtual std::size_t worker_batch() = 0;  // 0 before a worker reported ready
};
void install_clip_worker_client(std::shared_ptr<ClipWorkerClient> client);
std::size_t worker_reported_batch();  // the live client's worker_batch, 0 without one

// The in-process engine. Each session admits one run at a time through its own mutex.
struct ClipEngine {
    fs::path image_model_path;
    Tokenizer tokenizer;
    std::mutex text_lock;
    std::unique_ptr<TextSession> text_session;
    std::mutex image_lock;
    std::unique_ptr<ImageSession> image_session;  // on the main execution provider
    std::mutex cpu_lock;
    std::unique_ptr<ImageSession> cpu_fallback_session;  // built on first need
    unsigned intra_threads = 2;
    // Builds image sessions for the CPU fallback and rebuilds (build_image_session by default).
    std::function<Result<std::unique_ptr<ImageSession>>(std::string_view ep)> build_image;
};

// Monotonic milliseconds for the idle, cool-down and recovery timers (never 0 in practice).
using ClipClock = std::uint64_t (*)();
std::uint64_t clip_now_ms();

// Tests: replace the engine slot, the clock and the settings book-keeping; reset all state.
struct ClipTestHooks {
    ClipClock clock = nullptr;
    std::function<void(const std::string&)> mark_ep_failed;
    std::function<void(const std::string&)> reset_failed_ep;
    std::optional<fs::path> config_dir;  // where config.json is read and written
};
// The folder of config.json for the engine's settings book-keeping.
fs::path clip_config_dir();
void install_clip_engine_for_testing(std::unique_ptr<ClipEngine> engine, std::string main_ep_display_name);
void set_clip_test_hooks(ClipTestHooks hooks);
void reset_clip_state_for_testing();

}  // namespace qm::ml
