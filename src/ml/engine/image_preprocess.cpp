/*
 * Turns encoded image files into normalized float planes for the image encoder. Each image passes
 * through decode_and_resize, which yields interleaved bytes at the encoder's size, and then
 * rgb_to_planar, which normalizes them through a lookup table. preprocess_image and
 * preprocess_single wrap these two steps and differ in error texts and in who owns the output;
 * preprocess_batch runs the former in parallel, one slot per image.
 */
#include "ml/engine/image_preprocess.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include <tbb/parallel_for.h>

#include "media/decode/resampler.hpp"
#include "core/runtime.hpp"
#include "media/decode/image_decoder.hpp"

namespace qm::ml {
namespace {

// A byte has only 256 values, so three tables of 256 floats replace the arithmetic per pixel. In
// channel 0, byte 0 gives (0 - 0.48145467) / 0.26862955, about -1.792, and byte 255 about 1.930.
struct Lut {
    std::array<std::array<float, 256>, 3> v;
    Lut() {
        for (std::size_t c = 0; c < 3; ++c)
            for (int b = 0; b < 256; ++b) v[c][b] = (static_cast<float>(b) / 255.0f - kClipMean[c]) / kClipStd[c];
    }
};
const Lut& lut() {
    // Built on first use; C++ makes concurrent first calls wait until the table is complete.
    static const Lut table;
    return table;
}

// Records which step failed, so that each caller can word the error in its own way.
enum class Stage { decode, source, resize };
struct StageError {
    Stage stage;
    std::string text;
};

std::expected<std::vector<std::uint8_t>, StageError> decode_and_resize(std::span<const std::uint8_t> encoded) {
    auto rgb = decode_rgb(encoded);
    if (!rgb) return std::unexpected(StageError{Stage::decode, rgb.error().message});
    const PixelView src{rgb->pixels, rgb->width, rgb->height, 3};
    if (auto ok = check_source(src); !ok) return std::unexpected(StageError{Stage::source, ok.error().message});
    auto out = resample(src, kClipImageSide, kClipImageSide, kCatmullRom);
    if (!out) return std::unexpected(StageError{Stage::resize, out.error().message});
    return std::move(*out);
}

}  // namespace

float normalize_clip_value(std::uint8_t v, std::size_t channel) { return lut().v[channel][v]; }

// Pixel k = 1 reads bytes 3, 4 and 5 and writes slot[1], slot[50,177] and slot[100,353]. The slot
// must hold all three planes, which is not checked here; input that is too short leaves the rest
// of each plane untouched.
void rgb_to_planar(std::span<const std::uint8_t> rgb, std::span<float> slot) {
    const Lut& t = lut();
    float* r = slot.data();
    float* g = r + kClipPlaneValues;
    float* b = g + kClipPlaneValues;
    const std::size_t n = std::min(rgb.size() / 3, kClipPlaneValues);
    for (std::size_t k = 0; k < n; ++k) {
        r[k] = t.v[0][rgb[3 * k]];
        g[k] = t.v[1][rgb[3 * k + 1]];
        b[k] = t.v[2][rgb[3 * k + 2]];
    }
}

Result<RgbImage> decode_rgb(std::span<const std::uint8_t> encoded) {
    if (encoded.empty()) return fail("empty image data");
    // The one decoder of every caller: format from the bytes, one pixel cap, no EXIF rotation.
    return media::decode_rgb_by_format(encoded);
}

Result<void> preprocess_image(std::size_t index, std::span<const std::uint8_t> encoded, std::span<float> slot) {
    auto rgb = decode_and_resize(encoded);
    if (!rgb) {
        switch (rgb.error().stage) {
            case Stage::decode: return fail("Failed to decode image {}: {}", index, rgb.error().text);
            case Stage::source: return fail("Failed to create source image {}: {}", index, rgb.error().text);
            case Stage::resize: break;
        }
        return fail("Resize failed for image {}: {}", index, rgb.error().text);
    }
    rgb_to_planar(*rgb, slot);
    return {};
}

Result<void> preprocess_batch(std::span<const std::vector<std::uint8_t>> images, std::span<float> buffer) {
    if (buffer.size() < images.size() * kClipImageValues) return fail("batch buffer too small for {} images", images.size());
    std::atomic<bool> failed{false};
    std::mutex error_lock;
    std::optional<Error> first_error;
    core::parallel_arena().execute([&] {
        tbb::parallel_for(std::size_t{0}, images.size(), [&](std::size_t i) {
            // Only a shortcut, so relaxed order is enough: images already running still finish.
            if (failed.load(std::memory_order_relaxed)) return;
            // Slots do not overlap (image 2 starts at float 301,056), so the writes need no lock.
            auto r = preprocess_image(i, images[i], buffer.subspan(i * kClipImageValues, kClipImageValues));
            if (!r) {
                failed.store(true);
                std::lock_guard lock(error_lock);
                // The first failure to get the lock is kept, which need not be the one with the
                // lowest index.
                if (!first_error) first_error = r.error();
            }
        });
    });
    // parallel_for has returned, so no task still writes first_error and it can be read without
    // the lock. An empty batch also ends here, as a success.
    if (first_error) return std::unexpected(*first_error);
    return {};
}

Result<std::vector<float>> preprocess_single(std::span<const std::uint8_t> encoded) {
    auto rgb = decode_and_resize(encoded);
    if (!rgb) {
        switch (rgb.error().stage) {
            case Stage::decode: return fail("Failed to decode image: {}", rgb.error().text);
            case Stage::source: return fail("Failed to create source image: {}", rgb.error().text);
            case Stage::resize: break;
        }
        return fail("Resize failed: {}", rgb.error().text);
    }
    std::vector<float> slot(kClipImageValues, 0.0f);
    rgb_to_planar(*rgb, slot);
    return slot;
}

}  // namespace qm::ml
