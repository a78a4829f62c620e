#include "ml/engine/clip_engine.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <shared_mutex>
#include <thread>

#include <fmt/ranges.h>

#include "core/log/logger.hpp"
#include "core/runtime_paths.hpp"
#include "core/shared_state.hpp"
#include "core/vector_math.hpp"
#include "ml/runtime/clip_surroundings.hpp"
#include "ml/engine/clip_lifecycle.hpp"
#include "ml/engine/clip_sessions.hpp"
#include "ml/engine/clip_vocab.hpp"
#include "ml/runtime/ep_bookkeeping.hpp"
#include "ml/clip_state_seams.hpp"
#include "ml/engine/embed_batch.hpp"
#include "ml/engine/ep_select.hpp"
#include "ml/engine/gpu_recovery.hpp"
#include "ml/engine/image_preprocess.hpp"
#include "ml/runtime/ort_runtime.hpp"
#include "platform/thread_priority.hpp"

namespace qm::ml {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = kClipLog;

// Process-wide state, built once and never freed.
struct EngineState {
    std::shared_mutex engine_lock;  // CLIP_ENGINE
    std::unique_ptr<ClipSessions> engine;
    ClipLifecycle life;
    std::mutex reload_lock;
};
EngineState& state() {
    static auto* s = new EngineState;
    return *s;
}

// Rows 0..count-1 of an encoder output, each normalised; any other shape, a short output, a
// row that is not kEmbeddingDim long or a non-finite value is an error, so vectors never
// shift onto other inputs and nothing unparseable reaches a caller.
Result<std::vector<Embedding>> output_rows(const EncoderOutput& out, std::size_t count) {
    if (out.shape.size() != 2 || out.shape[0] <= 0 || out.shape[1] <= 0) {
        return fail("unexpected output shape {}", fmt::join(out.shape, ", "));
    }
    const auto rows = static_cast<std::size_t>(out.shape[0]);
    const auto dim = static_cast<std::size_t>(out.shape[1]);
    if (rows < count) return fail("output holds {} rows for {} inputs", rows, count);
    if (dim != kEmbeddingDim) return fail("output rows hold {} values, expected {}", dim, kEmbeddingDim);
    std::vector<Embedding> result;
    result.reserve(count);
    for (std::size_t j = 0; j < count; ++j) {
        std::span<const float> row(out.values.data() + j * dim, dim);
        for (float x : row)
            if (!std::isfinite(x)) return fail("output row {} holds a non-finite value", j);
        result.emplace_back(row.begin(), row.end());
        core::normalise_l2(result.back());
    }
    return result;
}

std::string stage_text(const RunError& e, std::string_view run_prefix) {
    switch (e.stage) {
        case RunError::Stage::tensor: return fmt::format("Failed to create tensor: {}", e.text);
        case RunError::Stage::mask_tensor: return fmt::format("Failed to create attention mask tensor: {}", e.text);
        case RunError::Stage::no_output: return fmt::format("no output named `{}`", e.text);
        case RunError::Stage::extract: return fmt::format("Failed to extract features: {}", e.text);
        case RunError::Stage::run: break;
    }
    return fmt::format("{}{}", run_prefix, e.text);
}

// ---- in-process inference -------------------------------------------------------------

std::vector<std::int64_t> attention_mask(std::span<const std::int64_t> ids) {
    std::vector<std::int64_t> mask(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) mask[i] = ids[i] != 0 ? 1 : 0;
    return mask;
}

Result<Embedding> infer_text(ClipSessions& engine, std::string_view text) {
    const auto ids32 = engine.tokenizer.encode_text(text, kTextSequenceLength);
    std::vector<std::int64_t> ids(ids32.begin(), ids32.end());
    const auto mask = attention_mask(ids);
    std::lock_guard lock(engine.text_lock);
    auto out = engine.text_session->run(ids, mask, 1, static_cast<std::int64_t>(ids.size()));
    if (!out) return fail_text(stage_text(out.error(), "Text inference failed (CPU): "));
    auto rows = output_rows(*out, 1);
    if (!rows) return fail("Failed to extract features: {}", rows.error().message);
    return std::move(rows->front());
}

Result<std::vector<Embedding>> run_text_batch(ClipSessions& engine, std::span<const std::string> texts) {
    const auto ids = engine.tokenizer.encode_batch(texts);
    const auto mask = attention_mask(ids);
    const auto n = static_cast<std::int64_t>(texts.size());
    const std::int64_t width = std::max<std::int64_t>(1, static_cast<std::int64_t>(ids.size()) / n);
    std::lock_guard lock(engine.text_lock);
    auto out = engine.text_session->run(ids, mask, n, width);
    if (!out) return fail_text(stage_text(out.error(), "Batch text inference failed (CPU): "));
    if (out->shape.size() != 2 || out->shape[0] <= 0 || out->shape[1] <= 0) {
        return fail("unexpected text output shape: [{}]", fmt::join(out->shape, ", "));
    }
    auto rows = output_rows(*out, texts.size());
    if (!rows) return fail("Failed to extract features: {}", rows.error().message);
    return rows;
}

// The CPU fallback run of one prepared tensor.
Result<std::vector<Embedding>> run_on_cpu_fallback(ClipSessions& engine, std::span<const float> pixels, std::size_t count,
                                                   std::string_view run_prefix) {
    auto lock = get_or_build_cpu_img_session(engine);
    if (!lock) return std::unexpected(lock.error());
    if (!engine.cpu_fallback_session) {
        return fail("CPU 回退 session 构建失败（get_or_build_cpu_img_session 返回 None）");
    }
    auto out = engine.cpu_fallback_session->run(pixels, static_cast<std::int64_t>(count));
    if (!out) return fail_text(stage_text(out.error(), run_prefix));
    auto rows = output_rows(*out, count);
    if (!rows) return fail("Failed to extract features: {}", rows.error().message);
    return rows;
}

Result<Embedding> infer_image(ClipSessions& engine, std::span<const float> pixels) {
    GpuRecoveryState& rec = gpu_recovery();
    if (rec.main_ep_failed.load()) gpu_recovery_probe(engine);
    if (!rec.main_ep_failed.load()) {
        std::unique_lock lock(engine.image_lock);
        auto out = engine.image_session->run(pixels, 1);
        if (out) {
            rec.main_ep_fail_streak.store(0);
            auto rows = output_rows(*out, 1);
            if (!rows) return fail("Failed to extract features: {}", rows.error().message);
            return std::move(rows->front());
        }
        // Only a failed run counts against the provider; an unreadable output is returned as it is.
        if (out.error().stage != RunError::Stage::run) return fail_text(stage_text(out.error(), ""));
        note_main_session_failure(out.error());
    }
    auto rows = run_on_cpu_fallback(engine, pixels, 1, "Image inference failed (CPU fallback): ");
    if (!rows) return std::unexpected(rows.error());
    return std::move(rows->front());
}

Result<Embedding> infer_image_rgb(ClipSessions& engine, std::span<const std::uint8_t> rgb) {
    std::vector<float> slot(kClipImageValues, 0.0f);
    rgb_to_planar(rgb, slot);
    return infer_image(engine, slot);
}

Result<std::vector<Embedding>> embed_images_body(ClipSessions& engine, std::span<const std::vector<std::uint8_t>> images) {
    if (images.empty()) return std::vector<Embedding>{};
    const std::size_t n = images.size();
    std::vector<float> buffer(n * kClipImageValues, 0.0f);
    if (auto ok = preprocess_batch(images, buffer); !ok) return std::unexpected(ok.error());

    GpuRecoveryState& rec = gpu_recovery();
    const bool main_usable = !rec.main_ep_failed.load() || gpu_recovery_probe(engine);
    if (main_usable) {
        std::unique_lock lock(engine.image_lock);
        auto out = engine.image_session->run(buffer, static_cast<std::int64_t>(n));
        if (out) {
            auto rows = output_rows(*out, n);
            if (!rows) return fail("Failed to extract features: {}", rows.error().message);
            return rows;
        }
        lock.unlock();
        if (out.error().stage != RunError::Stage::run) return fail_text(stage_text(out.error(), ""));
        const std::string error = out.error().text;
        if (n > 1 && out.error().device_lost) {
            arm_tdr_batch_override();
            log::warn(kLog, "[ClipEngine] 主 EP({}) 批量推理触发 GPU 重置(TDR)，降级为单张推理重试（保留 GPU）",
                      main_ep_display_name());
            std::vector<Embedding> result;
            result.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                auto v = infer_image(engine, std::span<const float>(buffer).subspan(i * kClipImageValues, kClipImageValues));
                if (!v) return std::unexpected(v.error());
                result.push_back(std::move(*v));
            }
            return result;
        }
        log::warn(kLog, "[ClipEngine] 批量图像推理在主 EP({}) 上失败，回退 CPU 整批重试: {}", main_ep_display_name(), error);
    }
    return run_on_cpu_fallback(engine, buffer, n, "Batch inference failed (CPU fallback): ");
}

Result<std::vector<Embedding>> one_buffer_at_a_time(ClipSessions& engine, std::span<const std::vector<std::uint8_t>> rgbs) {
    std::vector<Embedding> result;
    result.reserve(rgbs.size());
    for (const auto& rgb : rgbs) {
        auto v = infer_image_rgb(engine, rgb);
        if (!v) return std::unexpected(v.error());
        result.push_back(std::move(*v));
    }
    return result;
}

Result<std::vector<Embedding>> embed_images_rgb_body(ClipSessions& engine, std::span<const std::vector<std::uint8_t>> rgbs) {
    if (rgbs.empty()) return std::vector<Embedding>{};
    for (const auto& rgb : rgbs) {
        if (rgb.size() != kClipRgbBytes) return fail("图像数据格式异常（预期 {} 字节，实际 {}）", kClipRgbBytes, rgb.size());
    }
    if (gpu_recovery().main_ep_failed.load()) return one_buffer_at_a_time(engine, rgbs);
    const std::size_t n = rgbs.size();
    std::vector<float> buffer(n * kClipImageValues, 0.0f);
    // On this thread: a buffer takes a fraction of a millisecond, and waking the shared pool
    // for it left its threads spinning beside the inference threads on every call.
    for (std::size_t i = 0; i < n; ++i)
        rgb_to_planar(rgbs[i], std::span<float>(buffer).subspan(i * kClipImageValues, kClipImageValues));
    std::unique_lock lock(engine.image_lock);
    auto out = engine.image_session->run(buffer, static_cast<std::int64_t>(n));
    if (out) {
        auto rows = output_rows(*out, n);
        if (!rows) return fail("图像分析失败: {}", rows.error().message);
        return rows;
    }
    lock.unlock();
    if (out.error().stage == RunError::Stage::tensor) return fail_text(stage_text(out.error(), ""));
    if (out.error().stage == RunError::Stage::extract || out.error().stage == RunError::Stage::no_output) {
        return fail("图像分析失败: {}", out.error().text);
    }
    const std::string error = out.error().text;
    if (out.error().device_lost) {
        arm_tdr_batch_override();
        log::warn(kLog, "[ClipEngine] 批量图像推理在主 EP({}) 上触发 GPU 重置(TDR)，降批为 1 逐张重试: {}",
                  main_ep_display_name(), error);
    } else {
        log::warn(kLog, "[ClipEngine] 批量图像推理在主 EP({}) 上失败，回退逐张 CPU: {}", main_ep_display_name(), error);
    }
    return one_buffer_at_a_time(engine, rgbs);
}

Result<std::vector<Embedding>> embed_texts_body(ClipSessions& engine, std::span<const std::string> texts) {
    if (texts.empty()) return std::vector<Embedding>{};
    auto batch = run_text_batch(engine, texts);
    if (batch) return batch;
    log::warn(kLog, "[ClipEngine] 批量文本推理失败（{}），回退逐条", batch.error().message);
    // One failing text fails the call: a shorter list would pair vectors with the wrong texts.
    std::vector<Embedding> result;
    result.reserve(texts.size());
    for (const auto& text : texts) {
        auto v = infer_text(engine, text);
        if (!v) {
            log::warn(kLog, "[ClipEngine] embed_text failed for '{}': {}", text, v.error().message);
            return std::unexpected(v.error());
        }
        result.push_back(std::move(*v));
    }
    return result;
}

// ---- provider plumbing -----------------------------------------------------------------

// Runs `body` on the engine under the shared lock, after the common steps.
template <class F>
auto in_process(F&& body) -> decltype(body(std::declval<ClipSessions&>())) {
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

// ---- initialisation ----------------------------------------------------------------------

std::uintmax_t model_file_size(const fs::path& p) {
    std::error_code e;
    const auto s = fs::file_size(p, e);
    return e ? std::uintmax_t{0} : s;
}

// The image session is the library's indexing. Its intra-op threads are made while the session
// is, and inherit the making thread's priority: made on a thread of its own at background
// priority, they leave the cores to the text session (a search) and the page's requests. That
// thread ends with the call, so nothing else stays lowered; a refusal leaves normal priority.
Result<std::unique_ptr<ImageSession>> image_session_in_background(const fs::path& model, unsigned intra_threads) {
    Result<std::unique_ptr<ImageSession>> image = fail("image session 创建线程 panic");
    std::thread maker([&] {
        (void)platform::lower_current_thread_priority();
        image = select_execution_provider(model, intra_threads);
    });
    maker.join();
    return image;
}

Result<void> image_part(ClipSessions& engine, Result<std::unique_ptr<ImageSession>> image) {
    if (!image) {
        const auto size = model_file_size(engine.image_model_path);
        log::error(kLog, "[ClipEngine] Image model load failed (file retained, size={}B): {}", size, image.error().message);
        return fail("模型文件可能损坏（大小 {} 字节），请重新下载: {}", size, image.error().message);
    }
    log::info(kLog, "[ClipEngine] Image model loaded with EP: {}", main_ep_display_name());
    engine.image_session = std::move(*image);
    return {};
}

// The text session and the tokenizer: all a text query needs.
Result<void> text_parts(ClipSessions& engine, const fs::path& model_dir, Result<std::unique_ptr<TextSession>> text) {
    const fs::path text_model = model_dir / "text_encoder.onnx";
    if (!text) {
        const auto size = model_file_size(text_model);
        log::error(kLog, "[ClipEngine] Text model load failed (file retained, size={}B): {}", size, text.error().message);
        return fail("模型文件可能损坏（大小 {} 字节），请重新下载: {}", size, text.error().message);
    }
    log::info(kLog, "[ClipEngine] Text model loaded (fixed CPU EP)");
    const fs::path vocab = resolve_vocab_path(model_dir);
    log::info(kLog, "[ClipEngine] Loading tokenizer from: {}", vocab.string());
    auto tokenizer = load_vocab(vocab);
    if (!tokenizer) return fail("Failed to load tokenizer: {}", tokenizer.error().message);
    engine.tokenizer = std::move(*tokenizer);
    engine.text_session = std::move(*text);
    return {};
}

// Which sessions a load builds. A reload for a text query builds the text side alone: the image
// encoder is several times its size, and a search waits for whatever the load builds. The image
// session follows on the first image call.
enum class Sessions { all, text };

Result<std::unique_ptr<ClipSessions>> build_engine(const fs::path& model_dir, Sessions sessions) {
    auto engine = std::make_unique<ClipSessions>();
    engine->image_model_path = model_dir / "image_encoder_dml.onnx";
    const fs::path text_model = model_dir / "text_encoder.onnx";
    std::error_code ec;
    const bool img_exists = fs::exists(engine->image_model_path, ec);
    const bool txt_exists = fs::exists(text_model, ec);
    log::info(kLog, "[ClipEngine] Checking model files...");
    log::info(kLog, "[ClipEngine] img_model: {}, exists={}", engine->image_model_path.string(), img_exists);
    log::info(kLog, "[ClipEngine] txt_model: {}, exists={}", text_model.string(), txt_exists);
    if (!img_exists) return fail("Image model not found: {}", engine->image_model_path.string());
    if (!txt_exists) return fail("Text model not found: {}", text_model.string());

    const unsigned cores = core::logical_cores();
    engine->intra_threads = intra_threads_for(cores);
    log::info(kLog, "[ClipEngine] CPU cores={}, intra_threads={}", cores == 0 ? 4 : cores, engine->intra_threads);

    const unsigned text_threads = text_intra_threads_for(cores);
    if (sessions == Sessions::text) {
        if (auto ok = text_parts(*engine, model_dir, build_text_session(text_model, text_threads)); !ok)
            return std::unexpected(ok.error());
        log::info(kLog, "[ClipEngine] Text model reloaded: txt={:?} (image model on first image use)", text_model.string());
        return engine;
    }
    Result<std::unique_ptr<ImageSession>> image = fail("image session 创建线程 panic");
    std::thread image_thread([&] { image = image_session_in_background(engine->image_model_path, engine->intra_threads); });
    auto text = build_text_session(text_model, text_threads);
    image_thread.join();

    if (auto ok = image_part(*engine, std::move(image)); !ok) return std::unexpected(ok.error());
    if (auto ok = text_parts(*engine, model_dir, std::move(text)); !ok) return std::unexpected(ok.error());
    log::info(kLog, "[ClipEngine] Models loaded: img={:?}, txt={:?}", engine->image_model_path.string(), text_model.string());
    return engine;
}

void log_runtime_diagnostics() {
    const auto dylib = core::ort_dylib_path();
    log::info(kLog, "[ClipEngine] ORT_DYLIB_PATH={}", dylib ? dylib->string() : std::string());
    const auto dir = exe_dir();
    log::info(kLog, "[ClipEngine] exe_dir={}", dir ? dir->string() : std::string("None"));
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
    if (!state().life.remember_load_failure(error))
        log::warn(kLog, "[ClipEngine] Reload after idle-unload failed (will retry on next use): {}", error);
}

Result<void> load_engine(const fs::path& model_dir, Sessions sessions = Sessions::all) {
    ml::recover_interrupted_ep_probe(clip_surroundings().config_dir());
    {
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
    auto engine = build_engine(model_dir, sessions);
    if (!engine) {
        log::error(kLog, "[ClipEngine] Failed to create engine: {}", engine.error().message);
        remember_failure(engine.error().message);
        return std::unexpected(engine.error());
    }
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
    ClipSessions staged;
    staged.image_model_path = image_model;
    if (auto ok = image_part(staged, image_session_in_background(image_model, intra_threads)); !ok) {
        remember_failure(ok.error().message);
        return ok;
    }
    std::unique_lock lock(state().engine_lock);
    // Unloaded meanwhile: the next use reloads.
    if (!state().engine) return fail_text(std::string(kClipNotReady));
    if (!state().engine->image_session) state().engine->image_session = std::move(staged.image_session);
    return {};
}

Result<void> ensure_engine_loaded(Sessions sessions) {
    const auto loaded = [sessions] {
        std::shared_lock lock(state().engine_lock);
        if (!state().engine) return false;
        return sessions == Sessions::text || state().engine->image_session != nullptr;
    };
    if (loaded()) return {};
    const auto dir = loaded_model_dir();
    if (!state().life.ready() || !dir) return fail_text(std::string(kClipNotReady));
    std::lock_guard reload(state().reload_lock);
    if (loaded()) return {};
    std::optional<std::pair<fs::path, unsigned>> text_only;
    {
        std::shared_lock lock(state().engine_lock);
        if (state().engine) text_only.emplace(state().engine->image_model_path, state().engine->intra_threads);
    }
    if (text_only) return add_image_session(text_only->first, text_only->second);
    log::info(kLog, "[ClipEngine] Session was idle-unloaded, reloading from {}", dir->string());
    return load_engine(*dir, sessions);
}

Result<void> common_steps(Sessions sessions) {
    state().life.stamp_use();
    return ensure_engine_loaded(sessions);
}

class InProcessClip final : public EmbeddingProvider {
public:
    std::string_view name() const override { return "local-ort"; }
    bool is_remote() const override { return false; }
    const ModelInfo& model_info() const override { return kClipModelInfo; }
    std::size_t dim() const override { return kEmbeddingDim; }

    Result<Embedding> embed_text(std::string_view text) const override {
        if (auto ok = common_steps(Sessions::text); !ok) return std::unexpected(ok.error());
        return in_process([&](ClipSessions& e) { return infer_text(e, text); });
    }
    Result<std::vector<Embedding>> embed_texts(std::span<const std::string> texts) const override {
        if (auto ok = common_steps(Sessions::text); !ok) return std::unexpected(ok.error());
        return in_process([&](ClipSessions& e) { return embed_texts_body(e, texts); });
    }
    Result<Embedding> embed_image(std::span<const std::uint8_t> encoded) const override {
        if (auto ok = common_steps(Sessions::all); !ok) return std::unexpected(ok.error());
        auto pixels = preprocess_single(encoded);
        if (!pixels) return std::unexpected(pixels.error());
        return in_images([&](ClipSessions& e) { return infer_image(e, *pixels); });
    }
    Result<std::vector<Embedding>> embed_images(std::span<const std::vector<std::uint8_t>> encoded) const override {
        if (auto ok = common_steps(Sessions::all); !ok) return std::unexpected(ok.error());
        return in_images([&](ClipSessions& e) { return embed_images_body(e, encoded); });
    }
    Result<Embedding> embed_image_rgb(std::span<const std::uint8_t> rgb) const override {
        if (rgb.size() != kClipRgbBytes) return fail("图像数据格式异常（预期 {} 字节，实际 {}）", kClipRgbBytes, rgb.size());
        if (auto ok = common_steps(Sessions::all); !ok) return std::unexpected(ok.error());
        return in_images([&](ClipSessions& e) { return infer_image_rgb(e, rgb); });
    }
    Result<std::vector<Embedding>> embed_images_rgb(std::span<const std::vector<std::uint8_t>> rgb) const override {
        if (auto ok = common_steps(Sessions::all); !ok) return std::unexpected(ok.error());
        return in_images([&](ClipSessions& e) { return embed_images_rgb_body(e, rgb); });
    }

    std::string execution_provider() const override { return main_ep_display_name(); }

    Result<void> load(const fs::path& model_dir) const override { return load_engine(model_dir); }
    Result<void> ensure_loaded() const override { return ensure_engine_loaded(Sessions::all); }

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
            dropped = std::move(state().engine);
        }
        if (!dropped) return false;
        dropped.reset();
        log::info(kLog, "[ClipEngine] Idle {} min, session unloaded (memory released; reload on next use)",
                  kClipIdleLimitMs / 60'000);
        return true;
    }

    bool ready() const override { return state().life.ready(); }
    std::optional<fs::path> model_dir() const override { return loaded_model_dir(); }
    std::optional<std::string> init_error() const override { return state().life.init_error(); }
    void set_init_error(std::string text) const override { ml::set_init_error(std::move(text)); }
};

}  // namespace

const EmbeddingProvider& in_process_clip() {
    static const InProcessClip* provider = new InProcessClip;  // never freed, like the engine
    return *provider;
}

Result<void> load_in_process_text_first(const fs::path& model_dir) { return load_engine(model_dir, Sessions::text); }

// ---- seams (ml/clip_state_seams) -------------------------------------------------------------

void install_clip_engine(std::unique_ptr<ClipSessions> engine, std::string main_ep_display) {
    set_main_ep_display_name(std::move(main_ep_display));
    std::unique_lock lock(state().engine_lock);
    state().engine = std::move(engine);
    state().life.mark_installed(fs::path("/nonexistent-test-models"));
}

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
