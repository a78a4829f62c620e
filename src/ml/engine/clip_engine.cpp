/*
 * Computes CLIP text and image embeddings on one process-wide engine, which can be dropped when
 * idle and is reloaded on the next use. An embedding call stamps its use, makes sure the sessions
 * it needs are loaded, then runs inference under a shared hold of the engine lock. Models are read
 * from disk outside that lock, which is taken exclusively just to swap, extend or drop the engine.
 * An unload can slip in between the loading step and inference, so the inference helpers check the
 * engine again and answer kClipNotReady.
 */
#include "ml/engine/clip_engine.hpp"

#include <shared_mutex>

#include "core/log/logger.hpp"
#include "core/runtime_paths.hpp"
#include "ml/runtime/clip_surroundings.hpp"
#include "ml/engine/clip_engine_build.hpp"
#include "ml/engine/clip_inference.hpp"
#include "ml/engine/clip_lifecycle.hpp"
#include "ml/engine/clip_sessions.hpp"
#include "ml/runtime/ep_bookkeeping.hpp"
#include "ml/clip_state_seams.hpp"
#include "ml/engine/ep_select.hpp"
#include "ml/engine/gpu_recovery.hpp"
#include "ml/engine/image_preprocess.hpp"
#include "ml/runtime/ort_runtime.hpp"

namespace qm::ml {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = kClipLog;

// Process-wide state, built once and never freed.
struct EngineState {
    // Shared by running inferences and by short peeks at the engine; exclusive for replacing it,
    // adding its image session or dropping it.
    std::shared_mutex engine_lock;  // CLIP_ENGINE
    // Null before the first load and again after an idle unload; life still holds the model folder
    // then, which is what makes a reload possible.
    std::unique_ptr<ClipSessions> engine;
    ClipLifecycle life;
    // Lets one on-demand reload run at a time. It is taken before engine_lock, so code holding
    // engine_lock must not ask for it.
    std::mutex reload_lock;
};
EngineState& state() {
    // The heap object has no destructor run at process exit, so a worker thread still embedding at
    // that point does not lose its locks or sessions.
    static auto* s = new EngineState;
    return *s;
}

// Runs `body` on the engine under the shared lock, after the common steps.
template <class F>
auto in_process(F&& body) -> decltype(body(std::declval<ClipSessions&>())) {
    // The hold lasts until body returns: several embeddings can run together, while an unload or a
    // swap waits for them. The body must not lock engine_lock itself.
    std::shared_lock lock(state().engine_lock);
    if (!state().engine) return fail_text(std::string(kClipNotReady));
    return body(*state().engine);
}

// As in_process, for a body that runs the image session: an engine reloaded for a text query
// since this call's load has none yet.
template <class F>
auto in_images(F&& body) -> decltype(body(std::declval<ClipSessions&>())) {
    std::shared_lock lock(state().engine_lock);
    if (!state().engine || !state().engine->image_session) return fail_text(std::string(kClipNotReady));
    return body(*state().engine);
}

void log_runtime_diagnostics() {
    const auto dylib = core::ort_dylib_path();
    log::info(kLog, "[ClipEngine] ORT_DYLIB_PATH={}", dylib ? dylib->string() : std::string());
    const auto dir = exe_dir();
    log::info(kLog, "[ClipEngine] exe_dir={}", dir ? dir->string() : std::string("None"));
    // The error_code overloads keep a failing file query from throwing, so diagnostics cannot
    // abort a load.
    std::error_code ec;
    if (dir) {
        const fs::path staged = *dir / "resources" / "onnxruntime" / "libonnxruntime.so";
        log::info(kLog, "[ClipEngine] libonnxruntime.so at {}: exists={}", staged.string(), fs::exists(staged, ec));
    }
    const fs::path cwd = fs::current_path(ec);
    log::info(kLog, "[ClipEngine] cwd={}", ec ? std::string() : cwd.string());
}

void set_init_error(std::string text) {
    log::error(kLog, "[ClipEngine] Init error (external): {}", text);
    state().life.set_init_error(std::move(text));
}

void remember_failure(const std::string& error) {
    // A false answer means the failure was not kept as an init error, and the warning announces
    // the retry instead.
    if (!state().life.remember_load_failure(error))
        log::warn(kLog, "[ClipEngine] Reload after idle-unload failed (will retry on next use): {}", error);
}

Result<void> load_engine(const fs::path& model_dir, ClipSessionSet sessions = ClipSessionSet::all) {
    ml::recover_interrupted_ep_probe(clip_surroundings().config_dir());
    {
        // An engine already in the slot ends the load with success, whatever sessions or folder
        // were asked for. The shared hold ends with this block, because the exclusive lock is
        // taken further down.
        std::shared_lock lock(state().engine_lock);
        if (state().engine) {
            log::info(kLog, "[ClipEngine] Already initialized, skipping re-init");
            return {};
        }
    }
    log::info(kLog, "[ClipEngine] Initializing ORT...");
    log_runtime_diagnostics();
    if (ort_preinit_done()) {
        log::info(kLog, "[ClipEngine] ORT already pre-initialized on main thread, skipping DLL load + commit");
    } else if (auto ok = ensure_ort_runtime(); !ok) {
        // A library that fails the load checks is only reported; an aborted load is remembered.
        if (ok.error().code == ErrorCode::not_ready) {
            // Once an engine has been ready, a failed reload is just logged; storing an init error
            // is kept for a process that has not got that far.
            if (state().life.ready()) {
                log::warn(kLog, "[ClipEngine] Reload after idle-unload failed (will retry on next use): {}", ok.error().message);
            } else {
                set_init_error(ok.error().message);
            }
        } else {
            log::error(kLog, "[ClipEngine] init: DLL probe failed: {}", ok.error().message);
        }
        return ok;
    }
    log::info(kLog, "[ClipEngine] ORT initialized, loading models from {}", model_dir.string());
    // The slow part runs with no engine lock held; until the swap below, other calls see the slot
    // as it was.
    auto engine = build_clip_sessions(model_dir, sessions);
    if (!engine) {
        log::error(kLog, "[ClipEngine] Failed to create engine: {}", engine.error().message);
        remember_failure(engine.error().message);
        return std::unexpected(engine.error());
    }
    // Declared outside the locked block so that an engine displaced by a concurrent load is
    // destroyed after the lock is released, not while embeddings wait for it.
    std::unique_ptr<ClipSessions> replaced;
    {
        std::unique_lock lock(state().engine_lock);
        replaced = std::exchange(state().engine, std::move(*engine));
        state().life.mark_loaded(model_dir);
        log::info(kLog, "[ClipEngine] Initialized successfully with EP: {}", main_ep_display_name());
    }
    return {};
}

std::optional<fs::path> loaded_model_dir() { return state().life.model_dir(); }

// An engine reloaded for a text query gets its image session here, on the first image call.
Result<void> add_image_session(const fs::path& image_model, unsigned intra_threads) {
    log::info(kLog, "[ClipEngine] Loading the image model for its first use since the reload: {}", image_model.string());
    // The session is loaded into a local holder first, so text queries keep running on the live
    // engine while the image model is read.
    ClipSessions staged;
    staged.image_model_path = image_model;
    if (auto ok = load_image_session(staged, intra_threads); !ok) {
        remember_failure(ok.error().message);
        return ok;
    }
    // Exclusive, because running inferences read the engine's fields under the shared lock.
    std::unique_lock lock(state().engine_lock);
    // Unloaded meanwhile: the next use reloads.
    if (!state().engine) return fail_text(std::string(kClipNotReady));
    // A session already present is kept, and the staged one is then discarded on return.
    if (!state().engine->image_session) state().engine->image_session = std::move(staged.image_session);
    return {};
}

Result<void> ensure_engine_loaded(ClipSessionSet sessions) {
    // Text needs just an engine, images need its image session too. An engine loaded with the text
    // set thus counts as loaded for embed_text but not for embed_image.
    const auto loaded = [sessions] {
        std::shared_lock lock(state().engine_lock);
        if (!state().engine) return false;
        return sessions == ClipSessionSet::text || state().engine->image_session != nullptr;
    };
    if (loaded()) return {};
    const auto dir = loaded_model_dir();
    // Reloading needs an earlier load or install that left a folder in life; before that, callers
    // get kClipNotReady and must call load first.
    if (!state().life.ready() || !dir) return fail_text(std::string(kClipNotReady));
    std::lock_guard reload(state().reload_lock);
    // A thread that waited for reload_lock usually finds the work done by the one before it;
    // without this second check it would load the models again.
    if (loaded()) return {};
    // Path and thread count are copied out so that the shared lock is released before
    // add_image_session takes the same mutex exclusively; holding both on one thread would
    // deadlock.
    std::optional<std::pair<fs::path, unsigned>> text_only;
    {
        std::shared_lock lock(state().engine_lock);
        if (state().engine) text_only.emplace(state().engine->image_model_path, state().engine->intra_threads);
    }
    if (text_only) return add_image_session(text_only->first, text_only->second);
    log::info(kLog, "[ClipEngine] Session was idle-unloaded, reloading from {}", dir->string());
    return load_engine(*dir, sessions);
}

Result<void> common_steps(ClipSessionSet sessions) {
    // The stamp comes before the load check, so an unload that is about to take the write lock
    // sees this use and keeps the engine.
    state().life.stamp_use();
    return ensure_engine_loaded(sessions);
}

// Holds no data of its own; everything lives in state(), which is why const methods can load and
// unload. Text calls ask for the text set, so after an idle unload a text query does not wait for
// the image model.
class InProcessClip final : public EmbeddingProvider {
public:
    std::string_view name() const override { return "local-ort"; }
    bool is_remote() const override { return false; }
    const ModelInfo& model_info() const override { return kClipModelInfo; }
    std::size_t dim() const override { return kEmbeddingDim; }

    Result<Embedding> embed_text(std::string_view text) const override {
        if (auto ok = common_steps(ClipSessionSet::text); !ok) return std::unexpected(ok.error());
        return in_process([&](ClipSessions& e) { return infer_text(e, text); });
    }
    Result<std::vector<Embedding>> embed_texts(std::span<const std::string> texts) const override {
        if (auto ok = common_steps(ClipSessionSet::text); !ok) return std::unexpected(ok.error());
        return in_process([&](ClipSessions& e) { return infer_texts(e, texts); });
    }
    Result<Embedding> embed_image(std::span<const std::uint8_t> encoded) const override {
        if (auto ok = common_steps(ClipSessionSet::all); !ok) return std::unexpected(ok.error());
        // Decoding a single image happens before the engine lock is taken, so a slow or broken
        // file does not hold up an unload or a swap.
        auto pixels = preprocess_single(encoded);
        if (!pixels) return std::unexpected(pixels.error());
        return in_images([&](ClipSessions& e) { return infer_image(e, *pixels); });
    }
    Result<std::vector<Embedding>> embed_images(std::span<const std::vector<std::uint8_t>> encoded) const override {
        if (auto ok = common_steps(ClipSessionSet::all); !ok) return std::unexpected(ok.error());
        return in_images([&](ClipSessions& e) { return infer_images(e, encoded); });
    }
    Result<Embedding> embed_image_rgb(std::span<const std::uint8_t> rgb) const override {
        // Checked ahead of common_steps, so a buffer of the wrong size neither counts as a use nor
        // triggers a reload.
        if (rgb.size() != kClipRgbBytes) return fail("图像数据格式异常（预期 {} 字节，实际 {}）", kClipRgbBytes, rgb.size());
        if (auto ok = common_steps(ClipSessionSet::all); !ok) return std::unexpected(ok.error());
        return in_images([&](ClipSessions& e) { return infer_image_rgb(e, rgb); });
    }
    Result<std::vector<Embedding>> embed_images_rgb(std::span<const std::vector<std::uint8_t>> rgb) const override {
        if (auto ok = common_steps(ClipSessionSet::all); !ok) return std::unexpected(ok.error());
        return in_images([&](ClipSessions& e) { return infer_images_rgb(e, rgb); });
    }

    std::string execution_provider() const override { return main_ep_display_name(); }

    Result<void> load(const fs::path& model_dir) const override { return load_engine(model_dir); }
    // Unlike the embedding calls, this does not go through common_steps and so stamps no use
    // itself.
    Result<void> ensure_loaded() const override { return ensure_engine_loaded(ClipSessionSet::all); }

    // Returns true just when this call dropped the engine. The idle time is tested twice: first
    // without the write lock, so a busy engine is not disturbed, then under it, where the answer
    // is binding.
    bool unload_if_idle() const override {
        {
            std::shared_lock lock(state().engine_lock);
            if (!state().engine) return false;
        }
        if (!state().life.idle_past_limit()) return false;
        std::unique_ptr<ClipSessions> dropped;
        {
            std::unique_lock lock(state().engine_lock);
            // A use between the check above and the write lock keeps the engine.
            if (!state().life.idle_past_limit()) return false;
            // Moved out rather than destroyed here, so the sessions are torn down after the lock
            // is released.
            dropped = std::move(state().engine);
        }
        // Another unload may have emptied the slot between the first look and the write lock.
        if (!dropped) return false;
        // Freed before the log line, which reports the memory as released.
        dropped.reset();
        log::info(kLog, "[ClipEngine] Idle {} min, session unloaded (memory released; reload on next use)",
                  kClipIdleLimitMs / 60'000);
        return true;
    }

    bool ready() const override { return state().life.ready(); }
    std::optional<fs::path> model_dir() const override { return loaded_model_dir(); }
    std::optional<std::string> init_error() const override { return state().life.init_error(); }
    // The ml:: qualifier reaches the free function above; an unqualified call would find this
    // method and recurse.
    void set_init_error(std::string text) const override { ml::set_init_error(std::move(text)); }
};

}  // namespace

const EmbeddingProvider& in_process_clip() {
    static const InProcessClip* provider = new InProcessClip;  // never freed, like the engine
    return *provider;
}

// Leaves the image session out; the first image call adds it through add_image_session.
Result<void> load_in_process_text_first(const fs::path& model_dir) { return load_engine(model_dir, ClipSessionSet::text); }

// ---- seams (ml/clip_state_seams) -------------------------------------------------------------

void install_clip_engine(std::unique_ptr<ClipSessions> engine, std::string main_ep_display) {
    set_main_ep_display_name(std::move(main_ep_display));
    std::unique_lock lock(state().engine_lock);
    state().engine = std::move(engine);
    // Recording a folder lets ensure_engine_loaded get past its folder check.
    state().life.mark_installed(fs::path("/nonexistent-test-models"));
}

// Empties the slot first, then the life cycle and GPU counters, which are written without
// engine_lock and so rely on no embedding running. The provider name set by install_clip_engine is
// not restored here.
void reset_in_process_clip() {
    {
        std::unique_lock lock(state().engine_lock);
        state().engine.reset();
    }
    state().life.reset();
    GpuRecoveryState& r = gpu_recovery();
    r.main_ep_failed = false;
    r.main_ep_fail_streak = 0;
    r.last_gpu_failure_ms = 0;
    r.gpu_reset_count = 0;
    r.recovery_probe_busy = false;
    r.probe_fail_streak = 0;
    r.rebuild_failures = 0;
}

}  // namespace qm::ml
