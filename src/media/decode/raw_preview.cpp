// raw_preview: the picture of a camera RAW file, which is the largest JPEG the camera embedded
// in it (found by walking JPEG markers through the file), turned by its EXIF orientation.
#include "media/decode/image_decoder_internal.hpp"

#include <algorithm>
#include <cmath>

#include "core/log/logger.hpp"
#include "media/decode/image_decoder_parts.hpp"

namespace qm::media::detail {

namespace {

constexpr std::string_view kLog = "quillmere_lib::media::thumbnail_task";

using Bytes = std::span<const std::uint8_t>;

// One past the FF D9 that ends the JPEG stream starting at `start` (FF D8), found by its markers:
// segments are skipped by their lengths (an EXIF block holds a whole thumbnail with its own end
// marker), entropy-coded data runs to the next marker that is neither a stuffed byte nor a
// restart. Nothing for bytes that only happen to hold FF D8 (sensor data of a RAW file).
// `frame` gets the stream's first start-of-frame marker.
std::optional<std::size_t> jpeg_stream_end(Bytes b, std::size_t start, std::uint8_t* frame) {
    std::size_t i = start + 2;
    while (i + 1 < b.size()) {
        if (b[i] != 0xFF) return std::nullopt;
        const std::uint8_t m = b[i + 1];
        if (m == 0xFF) {
            ++i;
            continue;
        }
        if (m == 0xD9) return i + 2;
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            i += 2;
            continue;
        }
        if (m == 0x00 || m == 0xD8 || i + 3 >= b.size()) return std::nullopt;
        if (*frame == 0 && m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) *frame = m;
        const std::size_t length = be16(b, i + 2);
        if (length < 2) return std::nullopt;
        i += 2 + length;
        if (m != 0xDA) continue;
        while (i + 1 < b.size() &&
               !(b[i] == 0xFF && b[i + 1] != 0x00 && b[i + 1] != 0xFF && !(b[i + 1] >= 0xD0 && b[i + 1] <= 0xD7)))
            ++i;
    }
    return std::nullopt;
}

// The largest JPEG stream of at least 1 KiB inside a RAW file (the earliest of equal ones) that
// libjpeg can show, baseline, extended or progressive: the camera's preview. The lossless JPEG
// that holds a CR2's or a DNG's sensor data is no picture.
std::optional<Bytes> largest_embedded_jpeg(Bytes bytes) {
    std::size_t best_start = 0, best_len = 0, i = 0;
    while (i + 1 < bytes.size()) {
        if (bytes[i] != 0xFF || bytes[i + 1] != 0xD8) {
            ++i;
            continue;
        }
        std::uint8_t frame = 0;
        const auto end = jpeg_stream_end(bytes, i, &frame);
        if (!end) {
            i += 2;
            continue;
        }
        const std::size_t len = *end - i;
        if (len >= 1024 && len > best_len && frame >= 0xC0 && frame <= 0xC2) {
            best_start = i;
            best_len = len;
        }
        i = *end;
    }
    if (best_len == 0) return std::nullopt;
    return bytes.subspan(best_start, best_len);
}

// A RAW file's preview turned by its own EXIF tag, else by the RAW file's (a NEF's preview
// carries none; the camera's tag sits in the file's first directory).
Result<DecodedRgb> decode_raw_preview(Bytes raw, Bytes preview, AlphaRule alpha) {
    auto decoded = decode_rgb_by_format(preview, alpha);
    if (!decoded) return decoded;
    auto o = read_exif_orientation_bytes(preview);
    if (!o) o = read_exif_orientation_bytes(raw);
    if (o && *o >= 2 && *o <= 8) apply_exif_orientation(*o, *decoded);
    return decoded;
}

}  // namespace

std::optional<Result<DecodedRgb>> decode_tiff_raw_preview(Bytes bytes, const std::string& dotted, AlphaRule alpha) {
    // A TIFF-based RAW file (NEF, ARW, DNG, PEF, CR2): its first directory, all that a TIFF
    // reader shows, is often a thumbnail of 160 px or so; the camera's full preview lies
    // further in. The TIFF's own picture stays the answer when it is the larger one.
    const auto preview = largest_embedded_jpeg(bytes);
    const auto preview_size = preview ? jpeg_frame_size(*preview) : std::nullopt;
    ImageSize first;
    init_image_codecs();
    VipsRef header(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                              nullptr));
    if (header.get() != nullptr)
        first = {static_cast<std::uint32_t>(vips_image_get_width(header.get())),
                 static_cast<std::uint32_t>(vips_image_get_height(header.get()))};
    header.reset(nullptr);
    vips_error_clear();
    // A thumbnail has the photo's shape; a JPEG of another shape is a tile of the sensor
    // data (a lossy DNG), not the picture.
    const auto same_shape = [&](ImageSize p) {
        if (first.width == 0 || first.height == 0) return true;
        const double a = static_cast<double>(p.width) / p.height, b = static_cast<double>(first.width) / first.height;
        return std::abs(a - b) <= 0.05 * b;
    };
    if (preview_size && std::max(preview_size->width, preview_size->height) >= std::max(first.width, first.height) &&
        same_shape(*preview_size)) {
        auto decoded = decode_raw_preview(bytes, *preview, alpha);
        if (decoded) return decoded;
        if (decoded.error().code == ErrorCode::invalid_argument) return decoded;
        log::warn(kLog, "[Thumbnail] RAW ({}) embedded preview decode failed: {}", dotted, decoded.error().message);
    }
    return std::nullopt;
}

Result<DecodedRgb> decode_raw_preview_only(Bytes bytes, const std::string& dotted, AlphaRule alpha) {
    if (const auto preview = largest_embedded_jpeg(bytes)) {
        auto decoded = decode_raw_preview(bytes, *preview, alpha);
        if (!decoded) {
            log::warn(kLog, "[Thumbnail] RAW ({}) embedded preview decode failed: {}", dotted, decoded.error().message);
        } else if (decoded->width < 64 || decoded->height < 64) {
            log::warn(kLog, "[Thumbnail] RAW ({}) embedded preview too small, no fallback decoder", dotted);
        } else {
            return decoded;
        }
    }
    return fail("RAW ({}) 无可用内嵌预览，暂不支持解码（请先用相机或看图软件导出 JPEG/PNG）", dotted);
}

}  // namespace qm::media::detail
