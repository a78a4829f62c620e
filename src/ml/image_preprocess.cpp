/*
 * Decodes image files with libvips and prepares them as normalized float planes for the image
 * encoder. decode_rgb brings any accepted input to three 8-bit bands; decode_and_resize adds the
 * source check and the resampling, and rgb_to_planar splits and normalizes the result.
 * preprocess_image, preprocess_batch and preprocess_single build on these for a given slot, many
 * slots in parallel, and a vector of their own. libvips is started on the first decode.
 */
#include "ml/image_preprocess.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include <tbb/parallel_for.h>
#include <vips/vips.h>

#include "core/resampler.hpp"
#include "core/runtime.hpp"

namespace qm::ml {
namespace {

// Holds the normalized value of each byte for each channel, so rgb_to_planar does one lookup per
// sample instead of two divisions and a subtraction.
struct Lut {
    std::array<std::array<float, 256>, 3> v;
    Lut() {
        for (std::size_t c = 0; c < 3; ++c)
            for (int b = 0; b < 256; ++b) v[c][b] = (static_cast<float>(b) / 255.0f - kClipMean[c]) / kClipStd[c];
    }
};
const Lut& lut() {
    static const Lut table;
    return table;
}

void ensure_vips() {
    static std::once_flag once;
    // Runs once even when several threads decode first. A failed vips_init is not tried again,
    // because the lambda still returns normally.
    std::call_once(once, [] {
        // Idempotent; other modules may have started libvips already.
        if (vips_init("quillmere") == 0) {
            // Turns off the libvips operation cache, so finished operations are not kept in memory
            // for reuse.
            vips_cache_set_max(0);
            // One libvips thread per image: preprocess_batch already spreads the images over the
            // cores.
            vips_concurrency_set(1);
        }
    });
}

// Copies the text before clearing the buffer. libvips appends to that buffer, so without the clear
// a later error would repeat this one. Its messages end in a newline, which is trimmed here.
std::string take_vips_error() {
    std::string text = vips_error_buffer();
    vips_error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "unknown libvips error" : text;
}

// Owns one reference to a libvips image. reset() drops the old image and takes over the new one
// without adding a reference, which fits libvips calls that hand their output to the caller.
class ImageRef {
public:
    explicit ImageRef(VipsImage* p = nullptr) : im_(p) {}
    ImageRef(const ImageRef&) = delete;
    ImageRef& operator=(const ImageRef&) = delete;
    ~ImageRef() {
        if (im_) g_object_unref(im_);
    }
    void reset(VipsImage* p) {
        if (im_) g_object_unref(im_);
        im_ = p;
    }
    VipsImage* get() const { return im_; }

private:
    VipsImage* im_;
};

// Lets one shared pipeline serve callers that word the same failure differently, with or without
// an image index.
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
    // Both sides are forced to the same length, so the aspect ratio is not kept: a 400 x 200 image
    // is squeezed twice as much across as down.
    auto out = resample(src, kClipImageSide, kClipImageSide, kCatmullRom);
    if (!out) return std::unexpected(StageError{Stage::resize, out.error().message});
    return std::move(*out);
}

}  // namespace

float normalize_clip_value(std::uint8_t v, std::size_t channel) { return lut().v[channel][v]; }

// Splits RGBRGB bytes into one plane per channel: pixel 1 reads bytes 3, 4 and 5 and lands at
// index 1 of each plane. The slot must have room for three planes; the caller ensures that.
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
    ensure_vips();
    if (encoded.empty()) return fail("empty image data");
    // Format by content only: the loader is picked from the bytes' signature.
    if (!vips_foreign_find_load_buffer(encoded.data(), encoded.size())) {
        // The reason is replaced by a fixed text, so what libvips noted is dropped here and does
        // not turn up in a later error.
        vips_error_clear();
        return fail("unrecognised image format");
    }
    // libvips evaluates lazily and does not copy the input, so encoded must stay alive until the
    // pixels are written out below. Sequential access fits that single pass from top to bottom.
    ImageRef im(vips_image_new_from_buffer(encoded.data(), encoded.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
    if (!im.get()) return fail_text(take_vips_error());
    const std::uint64_t w = static_cast<std::uint64_t>(vips_image_get_width(im.get()));
    const std::uint64_t h = static_cast<std::uint64_t>(vips_image_get_height(im.get()));
    // Counted in the file's own format, before conversion: 10,000 x 10,000 RGB needs 300,000,000
    // bytes at 8 bits and passes, but 600,000,000 at 16 bits and is refused. The 64-bit casts keep
    // such products from overflowing int.
    const std::uint64_t bytes = w * h * static_cast<std::uint64_t>(vips_image_get_bands(im.get())) *
                                vips_format_sizeof(vips_image_get_format(im.get()));
    if (bytes > kDecodeLimitBytes) return fail("image too large ({}x{}): decoding needs more than 512 MiB", w, h);

    // Grey, 16-bit and CMYK become 8-bit sRGB; extra bands (alpha) are dropped unblended.
    VipsImage* next = nullptr;
    // Colour conversion must come before bands are cut: a CMYK image needs its fourth band to be
    // converted.
    if (vips_image_get_interpretation(im.get()) != VIPS_INTERPRETATION_sRGB ||
        vips_image_get_format(im.get()) != VIPS_FORMAT_UCHAR) {
        if (vips_colourspace(im.get(), &next, VIPS_INTERPRETATION_sRGB, nullptr)) return fail_text(take_vips_error());
        // Letting go of the input is fine here, because the new image holds its own reference to
        // what it reads from.
        im.reset(next);
    }
    if (vips_image_get_bands(im.get()) > 3) {
        if (vips_extract_band(im.get(), &next, 0, "n", 3, nullptr)) return fail_text(take_vips_error());
        im.reset(next);
    } else if (vips_image_get_bands(im.get()) < 3) {
        // A single grey band is used three times, so the value 90 becomes (90, 90, 90).
        VipsImage* bands[3] = {im.get(), im.get(), im.get()};
        if (vips_bandjoin(bands, &next, 3, nullptr)) return fail_text(take_vips_error());
        im.reset(next);
    }
    // Catches images that are still not 8-bit after the colour step; the output below is read as
    // one byte per sample.
    if (vips_image_get_format(im.get()) != VIPS_FORMAT_UCHAR) {
        if (vips_cast_uchar(im.get(), &next, nullptr)) return fail_text(take_vips_error());
        im.reset(next);
    }
    std::size_t size = 0;
    // The pixels are computed here, so damaged image data may show up only now, after the header
    // was accepted.
    void* mem = vips_image_write_to_memory(im.get(), &size);
    if (!mem) return fail_text(take_vips_error());
    RgbImage out;
    out.width = static_cast<std::uint32_t>(vips_image_get_width(im.get()));
    out.height = static_cast<std::uint32_t>(vips_image_get_height(im.get()));
    out.pixels.assign(static_cast<const std::uint8_t*>(mem), static_cast<const std::uint8_t*>(mem) + size);
    // The block was allocated by GLib, so it must go back through g_free once the pixels are
    // copied.
    g_free(mem);
    return out;
}

// For pixels that are decoded already. It goes straight to the resampler, without the check_source
// step of decode_and_resize, and returns the interleaved bytes that rgb_to_planar takes.
Result<std::vector<std::uint8_t>> resize_to_clip_rgb(const RgbImage& image) {
    return resample(PixelView{image.pixels, image.width, image.height, 3}, kClipImageSide, kClipImageSide, kCatmullRom);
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
    // Checked once up front, so that every subspan below stays inside the buffer.
    if (buffer.size() < images.size() * kClipImageValues) return fail("batch buffer too small for {} images", images.size());
    std::atomic<bool> failed{false};
    std::mutex error_lock;
    std::optional<Error> first_error;
    core::parallel_arena().execute([&] {
        tbb::parallel_for(std::size_t{0}, images.size(), [&](std::size_t i) {
            // A task that sees the flag skips its image; those already started run to their end,
            // so slots may be partly filled after a failure.
            if (failed.load(std::memory_order_relaxed)) return;
            auto r = preprocess_image(i, images[i], buffer.subspan(i * kClipImageValues, kClipImageValues));
            if (!r) {
                failed.store(true);
                std::lock_guard lock(error_lock);
                // Later failures are ignored, so the caller gets one error, and which image it
                // names depends on scheduling.
                if (!first_error) first_error = r.error();
            }
        });
    });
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
    // Owned by this call and sized for exactly one image, so the slot size rgb_to_planar relies on
    // holds.
    std::vector<float> slot(kClipImageValues, 0.0f);
    rgb_to_planar(*rgb, slot);
    return slot;
}

}  // namespace qm::ml
