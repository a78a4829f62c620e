// vips_decode: libvips' part of the decoder: the one-time set-up, the pipeline from any opened
// image to 8-bit sRGB (profile, alpha, bands) read on the calling thread, and the scaled and
// grey decodes that shrink on load.
#include "media/decode/image_decoder_internal.hpp"

#include <vips/vips.h>
#include <vips/vector.h>

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "core/log/logger.hpp"
#include "media/decode/image_decoder_parts.hpp"

namespace qm::media {

namespace {

constexpr std::string_view kLog = "quillmere_lib::media::thumbnail_task";

using Bytes = std::span<const std::uint8_t>;

}  // namespace

namespace detail {

std::string take_vips_error() {
    std::string text = vips_error_buffer();
    vips_error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? std::string("unknown libvips error") : text;
}

Result<void> check_header(VipsImage* image) {
    return check_pixel_cap(static_cast<std::uint64_t>(vips_image_get_width(image)),
                           static_cast<std::uint64_t>(vips_image_get_height(image)));
}

// The pixels of a pipeline, worked out on the calling thread a strip at a time from the top,
// the order sequential loading expects. libvips' own sinks would hand the work to its set of
// worker threads, which can give a task to a worker that is just leaving after 15 s idle: the
// task never runs, the caller waits for ever, and the worker's freed memory is written to.
Result<std::vector<std::uint8_t>> read_pixels(VipsImage* image) {
    if (vips_image_pio_input(image) != 0) return fail_text(take_vips_error());
    const int width = vips_image_get_width(image);
    const int height = vips_image_get_height(image);
    const auto line = static_cast<std::size_t>(VIPS_IMAGE_SIZEOF_LINE(image));
    std::vector<std::uint8_t> pixels;
    VipsRegion* region = vips_region_new(image);
    if (region == nullptr) return fail_text(take_vips_error());
    int tile_width = 0, tile_height = 0, strip = 0;
    vips_get_tile_size(image, &tile_width, &tile_height, &strip);
    strip = std::max(strip, 1);
    for (int top = 0; top < height; top += strip) {
        VipsRect rows{0, top, width, std::min(strip, height - top)};
        if (vips_region_prepare(region, &rows) != 0) {
            g_object_unref(region);
            return fail_text(take_vips_error());
        }
        // Sized once the first rows have decoded: a header may state a size (hundreds of MB
        // within the cap) that a truncated file never delivers.
        if (pixels.empty()) pixels.resize(line * static_cast<std::size_t>(height));
        for (int y = top; y < top + rows.height; ++y)
            std::memcpy(pixels.data() + static_cast<std::size_t>(y) * line, VIPS_REGION_ADDR(region, 0, y), line);
    }
    g_object_unref(region);
    // A load that succeeded may still have left text in the buffer (libheif's seek past the
    // end); the next failure would report it as its own.
    vips_error_clear();
    return pixels;
}

namespace {

// Transparent pixels composited onto white: out = alpha × colour + (1 − alpha) × white, in the
// image's own sample range (65535 for 16-bit samples, else 255).
Result<void> flatten_onto_white(VipsRef& im) {
    const double white = vips_image_get_format(im.get()) == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
    VipsArrayDouble* background = vips_array_double_newv(1, white);
    VipsImage* next = nullptr;
    const int failed = vips_flatten(im.get(), &next, "background", background, "max_alpha", white, nullptr);
    vips_area_unref(VIPS_AREA(background));
    if (failed != 0) return fail_text(take_vips_error());
    im.reset(next);
    return {};
}

}  // namespace

// An image with an embedded colour profile (Display P3 from phones, Adobe RGB from cameras and
// editors, a press profile in a CMYK file) holds numbers in that profile's space; read as sRGB
// they show dull or shifted colours. Converted once to sRGB here, the space every thumbnail,
// preview and model input is taken to be in. A profile lcms cannot use leaves the numbers as
// they are: the photo still shows, as it did before profiles were read.
void convert_embedded_profile(VipsRef& im) {
    if (vips_image_get_typeof(im.get(), VIPS_META_ICC_NAME) == 0) return;
    const VipsBandFormat format = vips_image_get_format(im.get());
    if (format != VIPS_FORMAT_UCHAR && format != VIPS_FORMAT_USHORT) return;
    // The transform passes an alpha channel through as it is: 16-bit samples stay 16-bit, so the
    // alpha keeps its range and is scaled down with the colours afterwards (clipped to 8 bits, a
    // half-transparent pixel came out opaque).
    VipsImage* next = nullptr;
    if (vips_icc_transform(im.get(), &next, "srgb", "embedded", TRUE, "intent", VIPS_INTENT_RELATIVE, "depth",
                           format == VIPS_FORMAT_USHORT ? 16 : 8, nullptr) != 0) {
        vips_error_clear();
        return;
    }
    im.reset(next);
}

namespace {

// The alpha band of an image that has one, as 8-bit samples (16-bit ones keep their high byte).
Result<VipsRef> alpha_band_of(VipsRef& im) {
    VipsImage* band = nullptr;
    if (vips_extract_band(im.get(), &band, vips_image_get_bands(im.get()) - 1, nullptr) != 0)
        return fail_text(take_vips_error());
    VipsRef out(band);
    if (vips_image_get_format(out.get()) == VIPS_FORMAT_USHORT) {
        VipsImage* high = nullptr;
        if (vips_rshift_const1(out.get(), &high, 8, nullptr) != 0) return fail_text(take_vips_error());
        out.reset(high);
    }
    if (vips_image_get_format(out.get()) != VIPS_FORMAT_UCHAR) {
        VipsImage* cast = nullptr;
        if (vips_cast_uchar(out.get(), &cast, nullptr) != 0) return fail_text(take_vips_error());
        out.reset(cast);
    }
    return out;
}

// Splits the pixels of three colour bands and an alpha band, the colours packed in place (a
// large picture is not held twice); the alpha goes when it is opaque everywhere, so such a
// picture is shown exactly as one without alpha.
void split_alpha(std::vector<std::uint8_t>& rgba, DecodedRgb& out) {
    const std::size_t n = rgba.size() / 4;
    out.alpha.resize(n);
    bool opaque = true;
    for (std::size_t i = 0; i < n; ++i) {
        out.alpha[i] = rgba[i * 4 + 3];
        opaque = opaque && out.alpha[i] == 255;
        std::memmove(&rgba[i * 3], &rgba[i * 4], 3);  // the write never passes the read
    }
    rgba.resize(n * 3);
    out.pixels = std::move(rgba);
    if (opaque) out.alpha = {};
}

}  // namespace

// Any decoded image as 8-bit sRGB with three bands, copied out of libvips; an alpha channel is
// dropped or composited onto white as `alpha` says, and then also kept beside the colours. The
// colours and the alpha come out of one pipeline in one pass: a sequential loader is read once.
Result<DecodedRgb> to_rgb(VipsRef& im, AlphaRule alpha) {
    convert_embedded_profile(im);
    VipsImage* next = nullptr;
    const auto interpretation = vips_image_get_interpretation(im.get());
    if (interpretation != VIPS_INTERPRETATION_sRGB || vips_image_get_format(im.get()) != VIPS_FORMAT_UCHAR) {
        if (vips_colourspace(im.get(), &next, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return fail_text(take_vips_error());
        im.reset(next);
    }
    std::optional<VipsRef> kept_alpha;
    if (alpha == AlphaRule::onto_white && vips_image_hasalpha(im.get())) {
        auto band = alpha_band_of(im);
        if (!band) return std::unexpected(band.error());
        kept_alpha.emplace(std::move(*band));
        if (auto flat = flatten_onto_white(im); !flat) return std::unexpected(flat.error());
    }
    const int bands = vips_image_get_bands(im.get());
    if (bands > 3) {
        if (vips_extract_band(im.get(), &next, 0, "n", 3, nullptr) != 0) return fail_text(take_vips_error());
        im.reset(next);
    } else if (bands < 3) {
        VipsImage* first = nullptr;
        if (vips_extract_band(im.get(), &first, 0, nullptr) != 0) return fail_text(take_vips_error());
        VipsRef grey(first);
        VipsImage* parts[3] = {grey.get(), grey.get(), grey.get()};
        if (vips_bandjoin(parts, &next, 3, nullptr) != 0) return fail_text(take_vips_error());
        im.reset(next);
    }
    if (vips_image_get_format(im.get()) != VIPS_FORMAT_UCHAR) {
        if (vips_cast_uchar(im.get(), &next, nullptr) != 0) return fail_text(take_vips_error());
        im.reset(next);
    }
    if (kept_alpha) {
        if (vips_bandjoin2(im.get(), kept_alpha->get(), &next, nullptr) != 0) return fail_text(take_vips_error());
        im.reset(next);
    }
    auto pixels = read_pixels(im.get());
    if (!pixels) return std::unexpected(pixels.error());
    DecodedRgb out;
    out.width = static_cast<std::uint32_t>(vips_image_get_width(im.get()));
    out.height = static_cast<std::uint32_t>(vips_image_get_height(im.get()));
    const std::size_t samples = kept_alpha ? 4 : 3;
    if (pixels->size() != std::size_t{out.width} * out.height * samples) return fail("decoded buffer has the wrong size");
    if (kept_alpha) split_alpha(*pixels, out);
    else out.pixels = std::move(*pixels);
    return out;
}

Result<DecodedRgb> vips_decode_buffer(Bytes bytes, AlphaRule alpha) {
    init_image_codecs();
    VipsRef im(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                          VIPS_FAIL_ON_ERROR, nullptr));
    if (im.get() == nullptr) return fail_text(take_vips_error());
    if (auto cap = check_header(im.get()); !cap) return std::unexpected(cap.error());
    return to_rgb(im, alpha);
}
}  // namespace detail

using namespace detail;

void init_image_codecs() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (vips_init("quillmere") != 0) {
            log::error(kLog, "[Thumbnail] libvips start failed: {}", take_vips_error());
        }
        // liborc's code memory is not safe when many threads build and drop vector programs at
        // once (every resize does): it ran freed code and corrupted the heap under the indexing
        // load. The plain C paths cost little beside the decode itself.
        vips_vector_set_enabled(FALSE);
        // Probing a file's format asks every loader, and the FITS one opens the file with
        // cfitsio, whose lock is made at its first use without a guard: header reads on
        // parallel threads raced there. One probe here, on one thread, makes it.
        if (vips_foreign_find_load("/dev/null") == nullptr) vips_error_clear();
        vips_cache_set_max(0);
        vips_concurrency_set(1);
        try {
            Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
            Exiv2::XmpParser::initialize();
        } catch (...) {
        }
    });
}

namespace {

// What a scaled decode does with an opened header: the decoded pixels when the frame is no larger
// than the target (nothing to shrink), else the target to shrink to on load.
using ShrinkPlan = std::variant<DecodedRgb, ImageSize>;
Result<ShrinkPlan> plan_shrink(VipsRef& header, std::uint32_t bound, AlphaRule alpha) {
    if (header.get() == nullptr) return fail_text(take_vips_error());
    const auto w = static_cast<std::uint32_t>(vips_image_get_width(header.get()));
    const auto h = static_cast<std::uint32_t>(vips_image_get_height(header.get()));
    if (w == 0 || h == 0) return fail("图像尺寸为 0");
    if (auto cap = check_pixel_cap(w, h); !cap) return std::unexpected(cap.error());
    auto target = fit_within(w, h, bound);
    if (!target) return std::unexpected(target.error());
    if (target->width >= w && target->height >= h) {
        auto whole = to_rgb(header, alpha);
        if (!whole) return std::unexpected(whole.error());
        return ShrinkPlan{std::move(*whole)};
    }
    header.reset(nullptr);
    return ShrinkPlan{*target};
}

}  // namespace

Result<DecodedRgb> scaled_decode(const fs::path& path, std::uint32_t bound, AlphaRule alpha) {
    init_image_codecs();
    // The header alone tells the size, so the cap holds before any pixel is decoded.
    VipsRef header(vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                            VIPS_FAIL_ON_ERROR, nullptr));
    auto plan = plan_shrink(header, bound, alpha);
    if (!plan) return std::unexpected(plan.error());
    if (auto* whole = std::get_if<DecodedRgb>(&*plan)) return std::move(*whole);
    const ImageSize target = std::get<ImageSize>(*plan);
    VipsImage* out = nullptr;
    // Shrink-on-load to exactly the target: fitting into the box would let libvips round the
    // shorter side its own way (2140 × 1200 came out 399 × 224 for the target 400 × 224, and the
    // thumbnail then scaled it up again to 400 × 225). The target keeps the aspect ratio to
    // within a pixel, so forcing both sides distorts nothing. "no_rotate" leaves the
    // orientation to the caller so it is applied once.
    if (vips_thumbnail(path.c_str(), &out, static_cast<int>(target.width), "height", static_cast<int>(target.height),
                       "size", VIPS_SIZE_FORCE, "no_rotate", TRUE, "fail_on", VIPS_FAIL_ON_ERROR, nullptr) != 0)
        return fail_text(take_vips_error());
    VipsRef im(out);
    return to_rgb(im, alpha);
}

Result<DecodedRgb> scaled_decode_bytes(Bytes bytes, std::uint32_t bound, AlphaRule alpha) {
    init_image_codecs();
    VipsRef header(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                              "fail_on", VIPS_FAIL_ON_ERROR, nullptr));
    auto plan = plan_shrink(header, bound, alpha);
    if (!plan) return std::unexpected(plan.error());
    if (auto* whole = std::get_if<DecodedRgb>(&*plan)) return std::move(*whole);
    const ImageSize target = std::get<ImageSize>(*plan);
    VipsImage* out = nullptr;
    // As scaled_decode: forced to the exact target, orientation left to the caller.
    if (vips_thumbnail_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), &out,
                              static_cast<int>(target.width), "height", static_cast<int>(target.height), "size",
                              VIPS_SIZE_FORCE, "no_rotate", TRUE, "fail_on", VIPS_FAIL_ON_ERROR, nullptr) != 0)
        return fail_text(take_vips_error());
    VipsRef im(out);
    return to_rgb(im, alpha);
}

Result<std::vector<std::uint8_t>> decode_file_grey(const fs::path& path, std::uint32_t& width, std::uint32_t& height) {
    init_image_codecs();
    VipsRef im(vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR,
                                        nullptr));
    if (im.get() == nullptr) return fail_text(take_vips_error());
    if (auto cap = check_header(im.get()); !cap) return std::unexpected(cap.error());
    VipsImage* next = nullptr;
    if (vips_colourspace(im.get(), &next, VIPS_INTERPRETATION_B_W, nullptr) != 0) return fail_text(take_vips_error());
    im.reset(next);
    if (vips_image_get_bands(im.get()) > 1) {
        if (vips_extract_band(im.get(), &next, 0, nullptr) != 0) return fail_text(take_vips_error());
        im.reset(next);
    }
    if (vips_image_get_format(im.get()) != VIPS_FORMAT_UCHAR) {
        if (vips_cast_uchar(im.get(), &next, nullptr) != 0) return fail_text(take_vips_error());
        im.reset(next);
    }
    auto grey = read_pixels(im.get());
    if (!grey) return std::unexpected(grey.error());
    width = static_cast<std::uint32_t>(vips_image_get_width(im.get()));
    height = static_cast<std::uint32_t>(vips_image_get_height(im.get()));
    return grey;
}

}  // namespace qm::media
