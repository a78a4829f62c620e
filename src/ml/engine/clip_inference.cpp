/*
 * Turns texts and images into checked, normalised embeddings. Inputs are tokenised or laid out as
 * planar floats, run on a session under that session's lock, and read back through output_rows.
 * Texts have one session, and a failed batch is repeated text by text. Images go to the main
 * session unless the shared recovery state marks it failed; a failed run moves on to the CPU
 * fallback session or to single images, while tensor and output errors are returned at once.
 * Results keep the order of the inputs.
 */
#include "ml/engine/clip_inference.hpp"

#include <cmath>

#include <fmt/ranges.h>

#include "core/log/logger.hpp"
#include "core/vector_math.hpp"
#include "ml/engine/clip_lifecycle.hpp"
#include "ml/engine/embed_batch.hpp"
#include "ml/engine/gpu_recovery.hpp"
#include "ml/engine/image_preprocess.hpp"
#include "ml/engine/ep_select.hpp"

namespace qm::ml {
namespace {

constexpr std::string_view kLog = kClipLog;

// Rows 0..count-1 of an encoder output, each normalised; any other shape, a short output, a
// row that is not kEmbeddingDim long or a non-finite value is an error, so vectors never
// shift onto other inputs and nothing unparseable reaches a caller.
Result<std::vector<Embedding>> output_rows(const EncoderOutput& out, std::size_t count) {
    // The signs are checked before the casts below, where a negative dimension would become a huge
    // unsigned one.
    if (out.shape.size() != 2 || out.shape[0] <= 0 || out.shape[1] <= 0) {
        return fail("unexpected output shape {}", fmt::join(out.shape, ", "));
    }
    const auto rows = static_cast<std::size_t>(out.shape[0]);
    const auto dim = static_cast<std::size_t>(out.shape[1]);
    // More rows than inputs are accepted and the surplus is ignored; fewer would leave some input
    // without a vector.
    if (rows < count) return fail("output holds {} rows for {} inputs", rows, count);
    if (dim != kEmbeddingDim) return fail("output rows hold {} values, expected {}", dim, kEmbeddingDim);
    std::vector<Embedding> result;
    result.reserve(count);
    for (std::size_t j = 0; j < count; ++j) {
        // Rows lie back to back, so row 2 starts at value 2 * dim. This relies on `values` holding
        // the full product of the shape, as read_output fills it.
        std::span<const float> row(out.values.data() + j * dim, dim);
        // Checked before normalising, because a single NaN would spread through the norm into the
        // whole row.
        for (float x : row)
            if (!std::isfinite(x)) return fail("output row {} holds a non-finite value", j);
        result.emplace_back(row.begin(), row.end());
        core::normalise_l2(result.back());
    }
    return result;
}

// `run_prefix` is used for a failed run alone; the other stages bring their own wording. Callers
// that have already ruled out a failed run therefore pass an empty prefix.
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

// Id 0 is taken as padding and masked out: ids 5, 9, 0, 0 give the mask 1, 1, 0, 0.
std::vector<std::int64_t> attention_mask(std::span<const std::int64_t> ids) {
    std::vector<std::int64_t> mask(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) mask[i] = ids[i] != 0 ? 1 : 0;
    return mask;
}

// `texts` must not be empty, since the width is found by dividing by their number; infer_texts
// returns early for that case. Tokenising happens before the lock is taken, so it does not hold up
// another thread's run.
Result<std::vector<Embedding>> run_text_batch(ClipSessions& engine, std::span<const std::string> texts) {
    const auto ids = engine.tokenizer.encode_batch(texts);
    const auto mask = attention_mask(ids);
    const auto n = static_cast<std::int64_t>(texts.size());
    // encode_batch returns one flat list with rows of equal length: 24 ids for 3 texts make a
    // width of 8. The lower bound keeps the width at 1 when there are no ids.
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
    // The returned lock is held to the end of the function, so the fallback session stays in place
    // and serves one run at a time.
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

// Each image goes through infer_image_rgb and so chooses anew between the main and the fallback
// session. A provider marked failed halfway through the list thus affects the images that follow.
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

}  // namespace

Result<Embedding> infer_text(ClipSessions& engine, std::string_view text) {
    const auto ids32 = engine.tokenizer.encode_text(text, kTextSequenceLength);
    // The session takes 64-bit ids, so the tokenizer's output is copied into that type; the single
    // row is as wide as the ids returned.
    std::vector<std::int64_t> ids(ids32.begin(), ids32.end());
    const auto mask = attention_mask(ids);
    std::lock_guard lock(engine.text_lock);
    auto out = engine.text_session->run(ids, mask, 1, static_cast<std::int64_t>(ids.size()));
    if (!out) return fail_text(stage_text(out.error(), "Text inference failed (CPU): "));
    auto rows = output_rows(*out, 1);
    if (!rows) return fail("Failed to extract features: {}", rows.error().message);
    return std::move(rows->front());
}

// Tries the main session first and, when its run fails or it is marked failed, gives the same
// pixels to the CPU fallback. A provider failure alone therefore does not fail the call.
Result<Embedding> infer_image(ClipSessions& engine, std::span<const float> pixels) {
    GpuRecoveryState& rec = gpu_recovery();
    if (rec.main_ep_failed.load()) gpu_recovery_probe(engine);
    // Read again because the probe above may have cleared the flag.
    if (!rec.main_ep_failed.load()) {
        // The lock ends with this block, so the main session is free for other threads while this
        // image runs on the CPU.
        std::unique_lock lock(engine.image_lock);
        auto out = engine.image_session->run(pixels, 1);
        if (out) {
            // A successful run restarts the count, so the streak measures failures in a row. It is
            // reset before the output is checked: an unreadable output still means the provider
            // ran.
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

// Expects kClipRgbBytes of input; infer_images_rgb checks each buffer's size before its one-by-one
// path comes here.
Result<Embedding> infer_image_rgb(ClipSessions& engine, std::span<const std::uint8_t> rgb) {
    std::vector<float> slot(kClipImageValues, 0.0f);
    rgb_to_planar(rgb, slot);
    return infer_image(engine, slot);
}

Result<std::vector<Embedding>> infer_images(ClipSessions& engine, std::span<const std::vector<std::uint8_t>> images) {
    if (images.empty()) return std::vector<Embedding>{};
    const std::size_t n = images.size();
    // One tensor for the whole batch, with image i at i * kClipImageValues. It is kept after a
    // failed run, so neither retry has to preprocess the images again.
    std::vector<float> buffer(n * kClipImageValues, 0.0f);
    if (auto ok = preprocess_batch(images, buffer); !ok) return std::unexpected(ok.error());

    GpuRecoveryState& rec = gpu_recovery();
    // The probe runs only when the provider is marked failed; a working provider costs one flag
    // read.
    const bool main_usable = !rec.main_ep_failed.load() || gpu_recovery_probe(engine);
    if (main_usable) {
        std::unique_lock lock(engine.image_lock);
        auto out = engine.image_session->run(buffer, static_cast<std::int64_t>(n));
        if (out) {
            auto rows = output_rows(*out, n);
            if (!rows) return fail("Failed to extract features: {}", rows.error().message);
            return rows;
        }
        // Released before any retry, because infer_image takes image_lock itself.
        lock.unlock();
        if (out.error().stage != RunError::Stage::run) return fail_text(stage_text(out.error(), ""));
        const std::string error = out.error().text;
        // A batch of one has nothing to split, so a lost device then leads to the CPU retry below.
        // The failed batch is not passed to note_main_session_failure from here; the single
        // retries report their own failures.
        if (n > 1 && out.error().device_lost) {
            arm_tdr_batch_override();
            log::warn(kLog, "[ClipEngine] 主 EP({}) 批量推理触发 GPU 重置(TDR)，降级为单张推理重试（保留 GPU）",
                      main_ep_display_name());
            std::vector<Embedding> result;
            result.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                // Image i is cut out of the prepared tensor. A retry that fails again on the main
                // session still gets its CPU run inside infer_image.
                auto v = infer_image(engine, std::span<const float>(buffer).subspan(i * kClipImageValues, kClipImageValues));
                if (!v) return std::unexpected(v.error());
                result.push_back(std::move(*v));
            }
            return result;
        }
        log::warn(kLog, "[ClipEngine] 批量图像推理在主 EP({}) 上失败，回退 CPU 整批重试: {}", main_ep_display_name(), error);
    }
    // Reached with the main provider marked failed, or after its batch run failed; either way the
    // whole batch goes to the CPU as one run.
    return run_on_cpu_fallback(engine, buffer, n, "Batch inference failed (CPU fallback): ");
}

// Differs from infer_images in its fallback: after a failed run the images are repeated one by
// one, not as a whole batch on the CPU.
Result<std::vector<Embedding>> infer_images_rgb(ClipSessions& engine, std::span<const std::vector<std::uint8_t>> rgbs) {
    if (rgbs.empty()) return std::vector<Embedding>{};
    // Every size is checked before anything runs, so one wrong buffer fails the call without
    // spending an inference.
    for (const auto& rgb : rgbs) {
        if (rgb.size() != kClipRgbBytes) return fail("图像数据格式异常（预期 {} 字节，实际 {}）", kClipRgbBytes, rgb.size());
    }
    // No batch is tried while the provider is marked failed. The probe is left to infer_image,
    // which makes it for each image as long as the flag stands.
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
    // The one-by-one path locks image_lock again for each image, so it must be free by then.
    lock.unlock();
    if (out.error().stage == RunError::Stage::tensor) return fail_text(stage_text(out.error(), ""));
    if (out.error().stage == RunError::Stage::extract || out.error().stage == RunError::Stage::no_output) {
        return fail("图像分析失败: {}", out.error().text);
    }
    const std::string error = out.error().text;
    // Both branches lead to the same retry. They differ in the log line and in the batch-size
    // override, which only a lost device arms.
    if (out.error().device_lost) {
        arm_tdr_batch_override();
        log::warn(kLog, "[ClipEngine] 批量图像推理在主 EP({}) 上触发 GPU 重置(TDR)，降批为 1 逐张重试: {}",
                  main_ep_display_name(), error);
    } else {
        log::warn(kLog, "[ClipEngine] 批量图像推理在主 EP({}) 上失败，回退逐张 CPU: {}", main_ep_display_name(), error);
    }
    // Each retry starts on the main session unless it has been marked failed by then, and drops to
    // the CPU when that run fails.
    return one_buffer_at_a_time(engine, rgbs);
}

Result<std::vector<Embedding>> infer_texts(ClipSessions& engine, std::span<const std::string> texts) {
    if (texts.empty()) return std::vector<Embedding>{};
    // The batch holds text_lock only until it returns, so infer_text can take it again below.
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

}  // namespace qm::ml
