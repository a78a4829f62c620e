// jpeg_decode: JPEG bytes to RGB, libjpeg first (RGB on the calling thread, at 1/2, 1/4 or 1/8
// when that is still large enough) and libvips' loader on the same bytes second; and the frame
// size read from the markers without decoding.
#include "media/decode/image_decoder_internal.hpp"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "media/decode/image_decoder_parts.hpp"
#include "media/decode/jpeg_segments.hpp"

namespace qm::media {

using namespace detail;

namespace {

using Bytes = std::span<const std::uint8_t>;

// Everything libjpeg writes to lives here, outside the frame its error exit jumps out of, so no
// destructor is skipped.
struct Decompression {
    jpeg_decompress_struct info{};
    struct Error {
        jpeg_error_mgr manager;  // first: libjpeg hands back a pointer to it
        std::jmp_buf jump;
        char message[JMSG_LENGTH_MAX];
        bool warned;  // a corrupt-data warning (premature end among them)
    } error{};
    bool created = false;
    std::vector<std::uint8_t> icc;  // the embedded colour profile, empty without one
    ~Decompression() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

[[noreturn]] void jpeg_jump_out(j_common_ptr info) {
    auto* error = reinterpret_cast<Decompression::Error*>(info->err);
    info->err->format_message(info, error->message);
    std::longjmp(error->jump, 1);
}

// Warnings count as failure: a truncated file would otherwise give a grey lower half.
void jpeg_note_warning(j_common_ptr info, int level) {
    if (level >= 0) return;
    auto* error = reinterpret_cast<Decompression::Error*>(info->err);
    if (!error->warned) info->err->format_message(info, error->message);
    error->warned = true;
}

enum class JpegStage { header, decode };
struct JpegFailure {
    JpegStage stage;
    std::string message;
    bool too_large = false;
};

// Decodes at 1/`denom` (1, 2, 4 or 8) on the calling thread to RGB.
std::expected<DecodedRgb, JpegFailure> libjpeg_decode(Bytes bytes, unsigned denom, DecodedRgb* out,
                                                      Decompression* d) {
    d->info.err = jpeg_std_error(&d->error.manager);
    d->error.manager.error_exit = jpeg_jump_out;
    d->error.manager.emit_message = jpeg_note_warning;
    d->error.manager.output_message = [](j_common_ptr) {};
    volatile JpegStage stage = JpegStage::header;
    if (setjmp(d->error.jump) != 0) return std::unexpected(JpegFailure{stage, d->error.message});
    jpeg_create_decompress(&d->info);
    d->created = true;
    jpeg_mem_src(&d->info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&d->info, JPEG_APP0 + 2, 0xFFFF);
    if (jpeg_read_header(&d->info, TRUE) != JPEG_HEADER_OK) return std::unexpected(JpegFailure{stage, "no image"});
    {
        // A broken profile is only a warning of libjpeg's; the pixels are still good.
        const bool warned = d->error.warned;
        JOCTET* icc = nullptr;
        unsigned int icc_length = 0;
        if (jpeg_read_icc_profile(&d->info, &icc, &icc_length) && icc != nullptr) d->icc.assign(icc, icc + icc_length);
        std::free(icc);
        d->error.warned = warned;
    }
    if (auto cap = check_pixel_cap(d->info.image_width, d->info.image_height); !cap)
        return std::unexpected(JpegFailure{stage, cap.error().message, true});
    stage = JpegStage::decode;
    d->info.out_color_space = JCS_RGB;
    d->info.scale_num = 1;
    d->info.scale_denom = denom;
    jpeg_start_decompress(&d->info);
    if (d->info.output_components != 3) return std::unexpected(JpegFailure{stage, "not RGB output"});
    out->width = d->info.output_width;
    out->height = d->info.output_height;
    const std::size_t row = std::size_t{out->width} * 3;
    out->pixels.resize(row * out->height);
    while (d->info.output_scanline < d->info.output_height) {
        JSAMPROW line = out->pixels.data() + row * d->info.output_scanline;
        jpeg_read_scanlines(&d->info, &line, 1);
        if (d->error.warned) return std::unexpected(JpegFailure{stage, d->error.message});
    }
    jpeg_finish_decompress(&d->info);
    if (d->error.warned) return std::unexpected(JpegFailure{stage, d->error.message});
    return std::move(*out);
}

Result<DecodedRgb> vips_decode_jpeg(Bytes bytes, unsigned shrink, AlphaRule alpha) {
    init_image_codecs();
    VipsImage* raw = nullptr;
    if (vips_jpegload_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), &raw, "shrink",
                             static_cast<int>(shrink), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR,
                             nullptr) != 0)
        return fail_text(take_vips_error());
    VipsRef im(raw);
    if (auto cap = check_pixel_cap(std::uint64_t{shrink} * static_cast<std::uint64_t>(vips_image_get_width(raw)),
                                   std::uint64_t{shrink} * static_cast<std::uint64_t>(vips_image_get_height(raw)));
        !cap)
        return std::unexpected(cap.error());
    return to_rgb(im, alpha);
}

// libjpeg's pixels through the same profile conversion as libvips' own decodes.
void convert_rgb_profile(DecodedRgb& rgb, const std::vector<std::uint8_t>& icc) {
    init_image_codecs();
    VipsRef raw(vips_image_new_from_memory(rgb.pixels.data(), rgb.pixels.size(), static_cast<int>(rgb.width),
                                           static_cast<int>(rgb.height), 3, VIPS_FORMAT_UCHAR));
    VipsImage* tagged = nullptr;
    if (raw.get() == nullptr ||
        vips_copy(raw.get(), &tagged, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
        vips_error_clear();
        return;
    }
    VipsRef im(tagged);
    vips_image_set_blob_copy(im.get(), VIPS_META_ICC_NAME, icc.data(), icc.size());
    convert_embedded_profile(im);
    if (vips_image_get_bands(im.get()) != 3 || vips_image_get_format(im.get()) != VIPS_FORMAT_UCHAR) return;
    auto converted = read_pixels(im.get());
    // The pipeline reads from `rgb`'s buffer: it goes before that buffer is replaced.
    im.reset(nullptr);
    raw.reset(nullptr);
    if (!converted || converted->size() != rgb.pixels.size()) {
        vips_error_clear();
        return;
    }
    rgb.pixels = std::move(*converted);
}

}  // namespace

// The chain of both decoders; the cap refusal (invalid_argument) stops it at once.
Result<DecodedRgb> detail::decode_jpeg_chain(Bytes bytes, unsigned shrink, AlphaRule alpha) {
    std::string first;
    {
        DecodedRgb out;
        Decompression d;
        auto decoded = libjpeg_decode(bytes, shrink, &out, &d);
        if (decoded) {
            if (!d.icc.empty()) convert_rgb_profile(*decoded, d.icc);
            return std::move(*decoded);
        }
        if (decoded.error().too_large) return fail(ErrorCode::invalid_argument, "{}", decoded.error().message);
        first = decoded.error().stage == JpegStage::header ? std::string("无法获取图片信息")
                                                            : fmt::format("图片解码失败: {}", decoded.error().message);
    }
    // libvips reads what libjpeg will not give as RGB (CMYK and YCCK among them).
    auto second = vips_decode_jpeg(bytes, shrink, alpha);
    if (second) return second;
    if (second.error().code == ErrorCode::invalid_argument) return second;
    return fail("图片解码失败（{} / {}）", first, fmt::format("图片解码失败: {}", second.error().message));
}

std::optional<ImageSize> jpeg_frame_size(Bytes b) {
    // Only a JPEG's own start (the walk's rule): any other file holds FF Cx pairs somewhere in its
    // data, and a TIFF read this way once stated 47421 x 15092.
    const auto frame = find_jpeg_segment(b, [](const JpegSegment& s) {
        const std::uint8_t m = s.marker;
        return (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) ||
               (m >= 0xCD && m <= 0xCF);
    });
    // Precision, then height and width.
    if (!frame || frame->payload.size() < 5) return std::nullopt;
    const std::uint16_t h = be16(frame->payload, 1), w = be16(frame->payload, 3);
    if (h == 0 || w == 0) return std::nullopt;
    return ImageSize{w, h};
}

Result<ShrunkJpeg> decode_jpeg_at_least(Bytes bytes, std::uint32_t min_long_side, AlphaRule alpha) {
    const auto frame = jpeg_frame_size(bytes);
    unsigned shrink = 1;
    if (frame && min_long_side > 0) {
        const std::uint32_t longer = std::max(frame->width, frame->height);
        // libjpeg rounds a scaled side up, so ceil(longer / f) is what the decode gives.
        for (unsigned f : {8U, 4U, 2U})
            if ((longer + f - 1) / f >= min_long_side) {
                shrink = f;
                break;
            }
    }
    auto decoded = decode_jpeg_chain(bytes, shrink, alpha);
    if (!decoded) return std::unexpected(decoded.error());
    ShrunkJpeg out;
    out.frame = frame ? *frame : ImageSize{decoded->width, decoded->height};
    out.image = std::move(*decoded);
    return out;
}

}  // namespace qm::media
