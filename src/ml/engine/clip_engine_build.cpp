/*
 * Turns a CLIP model folder into a ClipSessions that inference can run on. build_clip_sessions
 * first checks that both encoder files exist and derives the thread counts from the core count. In
 * a full load it then makes the image session on a second thread while the calling thread makes
 * the text session. The two results go through image_part and text_parts, which log the outcome,
 * word a failure with the file's size, and move a good session into the engine. An engine built
 * for text alone gets its image session later from load_image_session, which uses the image path
 * stored at build time.
 */
#include "ml/engine/clip_engine_build.hpp"

#include <thread>

#include "core/log/logger.hpp"
#include "core/shared_state.hpp"
#include "ml/engine/clip_lifecycle.hpp"
#include "ml/engine/clip_vocab.hpp"
#include "ml/engine/ep_select.hpp"
#include "platform/thread_priority.hpp"

namespace qm::ml {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = kClipLog;

// The size only fills out failure messages, so an unreadable file counts as 0 bytes and the load
// error itself is still what gets reported.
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
    // The lambda writes `image` and reads both parameters by reference, so the thread must have
    // ended before this function returns.
    maker.join();
    return image;
}

// Needs engine.image_model_path already set, since the size in the message is read from it. A
// failed load leaves engine.image_session as it was.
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
    // Both parts are stored only once both have succeeded, so a vocabulary that fails to load does
    // not leave a text session without its tokenizer.
    engine.tokenizer = std::move(*tokenizer);
    engine.text_session = std::move(*text);
    return {};
}

}  // namespace

Result<std::unique_ptr<ClipSessions>> build_clip_sessions(const fs::path& model_dir, ClipSessionSet sessions) {
    auto engine = std::make_unique<ClipSessions>();
    engine->image_model_path = model_dir / "image_encoder_dml.onnx";
    const fs::path text_model = model_dir / "text_encoder.onnx";
    // With an error code exists() does not throw; a path that cannot be queried reads as missing
    // and ends the build below.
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

    // Text gets every core and images half of them: on 8 cores the text session has 8 threads and
    // the image session 4.
    const unsigned text_threads = text_intra_threads_for(cores);
    if (sessions == ClipSessionSet::text) {
        if (auto ok = text_parts(*engine, model_dir, build_text_session(text_model, text_threads)); !ok)
            return std::unexpected(ok.error());
        log::info(kLog, "[ClipEngine] Text model reloaded: txt={:?} (image model on first image use)", text_model.string());
        return engine;
    }
    Result<std::unique_ptr<ImageSession>> image = fail("image session 创建线程 panic");
    std::thread image_thread([&] { image = image_session_in_background(engine->image_model_path, engine->intra_threads); });
    auto text = build_text_session(text_model, text_threads);
    // Joined before either result is looked at: an early return past a joinable std::thread would
    // terminate the process, and the image result is complete only now.
    image_thread.join();

    // When both loads failed, the image error is the one returned.
    if (auto ok = image_part(*engine, std::move(image)); !ok) return std::unexpected(ok.error());
    if (auto ok = text_parts(*engine, model_dir, std::move(text)); !ok) return std::unexpected(ok.error());
    log::info(kLog, "[ClipEngine] Models loaded: img={:?}, txt={:?}", engine->image_model_path.string(), text_model.string());
    return engine;
}

Result<void> load_image_session(ClipSessions& engine, unsigned intra_threads) {
    return image_part(engine, image_session_in_background(engine.image_model_path, intra_threads));
}

}  // namespace qm::ml
