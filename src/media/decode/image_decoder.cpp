/*
 * Chooses a decoder for a photo by its first bytes and, for RAW files, its extension, then turns
 * and shrinks the result. By path, the guard runs first, then the scaled decode; if that is not
 * eligible or fails, the whole file is read and takes the in-memory road. There JPEG has its own
 * chain, RAW files give their embedded preview, and the rest goes to libvips. A failure of the
 * kind invalid_argument is passed on unchanged, because callers use it to stop instead of trying
 * another road.
 */
#include "media/decode/image_decoder_internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "core/log/logger.hpp"
#include "media/decode/image_decoder_parts.hpp"
#include "media/decode/resampler.hpp"

namespace qm::media {

using namespace detail;

namespace {

constexpr std::string_view kLog = "quillmere_lib::media::thumbnail_task";

using Bytes = std::span<const std::uint8_t>;

// At most eight bytes for the log, as in "[FF, D8, FF]"; empty input gives "[]".
std::string header_hex(Bytes bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < std::min<std::size_t>(8, bytes.size()); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("{:02X}", bytes[i]);
    }
    return out + "]";
}

std::string lower_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension, so ".nef" gives nothing. The name ".."
    // needs its own test because its last dot is at index 1.
    if (dot == std::string::npos || dot == 0 || name == "..") return {};
    std::string ext = name.substr(dot + 1);
    // The unsigned char parameter matters: tolower is undefined for negative values, which the
    // bytes of a non-ASCII name can be where char is signed.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}


// Compared with the result of lower_extension, so entries must be lower case and without the dot.
constexpr std::string_view kRawExtensions[] = {"cr2", "cr3", "nef", "arw", "srf", "dng", "rw2", "orf", "raf", "pef"};

}  // namespace

Result<void> check_pixel_cap(std::uint64_t width, std::uint64_t height) {
    // The sides are tested first, which keeps the 64-bit product from overflowing. The area needs
    // its own test: 16,384 x 12,207 is 199,999,488 pixels and passes, while one more row makes
    // 200,015,872 and is refused.
    if (width > kMaxImageSide || height > kMaxImageSide || width * height > kMaxImagePixels)
        return fail(ErrorCode::invalid_argument, "image too large ({}x{})", width, height);
    return {};
}

Result<void> decode_guard_check(std::uint64_t size, Bytes head, const fs::path& path) {
    if (size > kDecodeGuardMaxBytes) {
        log::warn(kLog, "[DecodeGuard] 文件异常大（{}MB），疑似损坏拷贝，拒绝解码: {}", size >> 20, path.string());
        return fail("文件异常大（{}MB），疑似损坏拷贝，跳过解码", size >> 20);
    }
    // With fewer than 64 bytes there is no verdict on zeros, so a tiny file passes and is left to
    // the decoder.
    if (size < 64 || head.size() < 64) return {};
    if (std::all_of(head.begin(), head.begin() + 64, [](std::uint8_t c) { return c == 0; })) {
        log::warn(kLog, "[DecodeGuard] 全零文件（拷贝损坏），拒绝解码: {}", path.string());
        return fail("全零文件（拷贝损坏），跳过解码");
    }
    return {};
}

// Reads no more than the size and the first 64 bytes. A file whose size or header cannot be read
// passes here, so that the guard refuses only what it has seen to be broken.
Result<void> decode_guard_check(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return {};
    if (size > kDecodeGuardMaxBytes) {
        log::warn(kLog, "[DecodeGuard] 文件异常大（{}MB），疑似损坏拷贝，拒绝解码: {}", size >> 20, path.string());
        return fail("文件异常大（{}MB），疑似损坏拷贝，跳过解码", size >> 20);
    }
    if (size < 64) return {};
    std::ifstream in(path, std::ios::binary);
    char header[64];
    if (!in || !in.read(header, 64)) {
        log::warn(kLog, "[DecodeGuard] 头部探针读取失败 {}: {}", path.string(), std::strerror(errno));
        return {};
    }
    if (std::all_of(std::begin(header), std::end(header), [](char c) { return c == 0; })) {
        log::warn(kLog, "[DecodeGuard] 全零文件（拷贝损坏），拒绝解码: {}", path.string());
        return fail("全零文件（拷贝损坏），跳过解码");
    }
    return {};
}

std::string_view sniff_image_format(Bytes h) {
    // Checks the length itself, so a header that is too short simply fails to match.
    auto starts = [&](std::size_t at, std::string_view s) {
        return h.size() >= at + s.size() && std::memcmp(h.data() + at, s.data(), s.size()) == 0;
    };
    if (h.size() >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return "jpeg";
    if (starts(0, "RIFF")) return "webp";
    if (h.size() >= 4 && h[0] == 0x89 && starts(1, "PNG")) return "png";
    if (starts(0, "BM")) return "bmp";
    // The explicit length of 4 keeps the zero byte in the signature; a view made from the plain
    // literal would end before it.
    if (h.size() >= 4 && (starts(0, std::string_view("II*\0", 4)) || starts(0, std::string_view("MM\0*", 4)))) return "tiff";
    if (starts(0, "GIF8")) return "gif";
    // In an ISO media file the box type stands at byte 4 and the major brand at byte 8. Only that
    // brand is compared; a file with another one is "unknown" and left to the callers' fallback.
    if (h.size() >= 12 && starts(4, "ftyp")) {
        for (std::string_view brand : {"mif1", "msf1", "hevc", "heic", "heim", "heix"})
            if (starts(8, brand)) return "heif";
    }
    return "unknown";
}

void apply_exif_orientation(std::uint32_t orientation, std::vector<std::uint8_t>& pixels, std::uint32_t& width,
                            std::uint32_t& height) {
    const std::size_t n = std::size_t{width} * height;
    // The bytes per pixel follow from the buffer's size: 1 for an alpha plane, 3 or 4 for colours.
    // A buffer that fits none of these is left untouched, as the copy below would run out of
    // bounds.
    if (n == 0 || (pixels.size() != n && pixels.size() != n * 3 && pixels.size() != n * 4)) return;
    if (orientation < 2) return;
    const std::size_t bpp = pixels.size() / n;
    // Orientations from 5 on exchange rows and columns, so the output's sides are swapped.
    const bool swap = orientation >= 5;
    const std::uint32_t ow = swap ? height : width;
    const std::uint32_t oh = swap ? width : height;
    std::vector<std::uint8_t> out(pixels.size());
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // (x, y) is the source pixel and (dx, dy) its place in the output. For orientation 6
            // on a 3x2 image, the top left pixel goes to dx = 2 - 1 - 0 = 1, dy = 0, the top right
            // corner of the 2x3 result.
            std::uint32_t dx = x, dy = y;
            switch (orientation) {
                case 2: dx = width - 1 - x; break;
                case 3: dx = width - 1 - x; dy = height - 1 - y; break;
                case 4: dy = height - 1 - y; break;
                case 5: dx = y; dy = x; break;                                  // transpose
                case 6: dx = height - 1 - y; dy = x; break;                     // 90° clockwise
                case 7: dx = height - 1 - y; dy = width - 1 - x; break;         // transverse
                default: dx = y; dy = width - 1 - x; break;                     // 270° clockwise
            }
            std::memcpy(&out[(std::size_t{dy} * ow + dx) * bpp], &pixels[(std::size_t{y} * width + x) * bpp], bpp);
        }
    }
    pixels = std::move(out);
    // The caller's sizes change only now, because the loop above still needs the old ones through
    // these references.
    width = ow;
    height = oh;
}

void apply_exif_orientation(std::uint32_t orientation, DecodedRgb& image) {
    if (!image.alpha.empty()) {
        // The alpha plane is turned with copies of the sizes: the call for the colours updates the
        // image's own, and swapping them twice would undo the change.
        std::uint32_t width = image.width, height = image.height;
        apply_exif_orientation(orientation, image.alpha, width, height);
    }
    apply_exif_orientation(orientation, image.pixels, image.width, image.height);
}

Result<ImageSize> fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t bound) {
    if (width == 0 || height == 0) return fail("invalid image size");
    // One factor for both sides keeps the proportions: 4000x3000 with a bound of 400 gives 0.1 and
    // so 400x300.
    const float scale = static_cast<float>(bound) / static_cast<float>(std::max(width, height));
    auto side = [&](std::uint32_t v) {
        const double r = std::round(static_cast<double>(static_cast<float>(v) * scale));
        // A very narrow picture must not lose a side: 10,000x10 at a bound of 100 gives 0.1, which
        // rounds to 0 and is raised to 1. The upper limit keeps the cast within 32 bits.
        const double clamped = std::clamp(r, 1.0, 4'294'967'295.0);
        return static_cast<std::uint32_t>(clamped);
    };
    return ImageSize{side(width), side(height)};
}

namespace {

Result<DecodedRgb> decode_generic(Bytes bytes, std::string_view format, AlphaRule alpha) {
    auto decoded = vips_decode_buffer(bytes, alpha);
    // The format's name is added to ordinary failures only; rewording invalid_argument here would
    // lose the kind that callers test for.
    if (!decoded && decoded.error().code != ErrorCode::invalid_argument)
        return fail("{} decode failed: {}", format, decoded.error().message);
    return decoded;
}

}  // namespace

Result<DecodedRgb> decode_rgb_by_format(Bytes bytes, AlphaRule alpha) {
    const auto format = sniff_image_format(bytes.first(std::min<std::size_t>(12, bytes.size())));
    // A shrink of 1 asks for the full size.
    if (format == "jpeg") return decode_jpeg_chain(bytes, 1, alpha);
    if (format == "unknown") {
        log::warn(kLog, "[Thumbnail] Unknown format (header: {}), trying generic decoder", header_hex(bytes));
    }
    return decode_generic(bytes, format, alpha);
}

Result<DecodedRgb> decode_with_orientation(Bytes bytes, AlphaRule alpha) {
    auto decoded = decode_rgb_by_format(bytes, alpha);
    if (!decoded) return decoded;
    // libheif has already applied the container's transforms; the EXIF tag would turn it twice.
    if (sniff_image_format(bytes.first(std::min<std::size_t>(12, bytes.size()))) == "heif") return decoded;
    // Orientation 1 and a missing tag need no turn, and values above 8 are no orientation, so the
    // pixels stay as decoded.
    if (auto o = read_exif_orientation_bytes(bytes); o && *o >= 2 && *o <= 8) apply_exif_orientation(*o, *decoded);
    return decoded;
}

Result<DecodedRgb> decode_image_bytes(Bytes bytes, const fs::path& path, AlphaRule alpha) {
    const auto format = sniff_image_format(bytes.first(std::min<std::size_t>(12, bytes.size())));
    const std::string ext = lower_extension(path);
    // RAW is judged by extension because many such files are built as TIFF and their first bytes
    // look like any other TIFF.
    const bool raw = std::find(std::begin(kRawExtensions), std::end(kRawExtensions), ext) != std::end(kRawExtensions);
    const std::string dotted = ext.empty() ? std::string() : "." + ext;
    if (format != "unknown") {
        if (raw && format == "tiff") {
            // An empty optional means the TIFF's own picture is to be decoded below. A filled one
            // is final, even when the Result in it is a failure.
            if (auto preview = decode_tiff_raw_preview(bytes, dotted, alpha)) return std::move(*preview);
        }
        return decode_with_orientation(bytes, alpha);
    }
    // The first bytes are no known format but the extension says RAW, so the embedded preview is
    // the one thing to look for.
    if (raw) return decode_raw_preview_only(bytes, dotted, alpha);
    log::warn(kLog, "[Thumbnail] Unknown format for {} (header: {}), trying generic decoder", path.string(),
              header_hex(bytes));
    return decode_generic(bytes, "unknown", alpha);
}

Result<DecodedRgb> decode_image_bytes_at_least(Bytes bytes, const fs::path& path, std::uint32_t min_long_side,
                                              AlphaRule alpha, const std::optional<std::uint32_t>* orientation) {
    // Only JPEG is shrunk on load here; other formats come back at full size, and `min_long_side`
    // and `orientation` are not used for them.
    if (sniff_image_format(bytes.first(std::min<std::size_t>(12, bytes.size()))) != "jpeg")
        return decode_image_bytes(bytes, path, alpha);
    auto decoded = decode_jpeg_at_least(bytes, min_long_side, alpha);
    if (!decoded) return std::unexpected(decoded.error());
    // The pointer and the optional say different things: a null pointer means nobody has looked
    // yet, an empty optional that a parse found no tag, so the bytes are not parsed again.
    const auto o = orientation ? *orientation : read_exif_orientation_bytes(bytes);
    if (o && *o >= 2 && *o <= 8) apply_exif_orientation(*o, decoded->image);
    return std::move(decoded->image);
}

// Goes by the name alone and opens nothing. HEIF and RAW extensions are not listed, so
// decode_file_oriented reads those files whole.
bool scaled_decode_supported(const fs::path& path) {
    static constexpr std::string_view kEligible[] = {"jpg", "jpe", "jpeg", "png", "bmp", "gif", "tif", "tiff", "webp"};
    const std::string ext = lower_extension(path);
    return std::find(std::begin(kEligible), std::end(kEligible), ext) != std::end(kEligible);
}

Result<DecodedRgb> decode_file_oriented(const fs::path& path, std::uint32_t bound, AlphaRule alpha) {
    // Must come before any decoding or reading, so that an oversized file is never loaded into
    // memory.
    if (auto guard = decode_guard_check(path); !guard) return std::unexpected(guard.error());
    if (scaled_decode_supported(path)) {
        auto decoded = scaled_decode(path, bound, alpha);
        if (decoded) {
            // scaled_decode leaves the orientation to its caller. The road below must not repeat
            // this step, since decode_image_bytes does its own turning.
            if (auto o = read_exif_orientation(path); o && *o >= 2 && *o <= 8) apply_exif_orientation(*o, *decoded);
            return decoded;
        }
        // The pixel cap would refuse the same picture again, so this is final. After any other
        // failure the file is read whole and tried by its content.
        if (decoded.error().code == ErrorCode::invalid_argument) return decoded;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("read failed: {}", std::strerror(errno));
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return decode_image_bytes_within(bytes, path, bound, alpha);
}

Result<DecodedRgb> decode_image_bytes_within(Bytes bytes, const fs::path& path, std::uint32_t bound, AlphaRule alpha) {
    auto decoded = decode_image_bytes(bytes, path, alpha);
    if (!decoded) return decoded;
    // fit_within also enlarges, so it is called only for a picture over the bound: 6000x4000 at
    // 1500 becomes 1500x1000, while 800x600 is returned as it is. The turn has already been made,
    // which does not matter to a rule about the longer side.
    if (std::max(decoded->width, decoded->height) > bound) {
        auto size = fit_within(decoded->width, decoded->height, bound);
        if (!size) return std::unexpected(size.error());
        return resize_rgb(*decoded, size->width, size->height);
    }
    return decoded;
}

Result<DecodedRgb> resize_rgb(const DecodedRgb& image, std::uint32_t width, std::uint32_t height) {
    // Our own separable triangle filter, widened when shrinking: cheaper than a libvips pipeline
    // for the small images here (thumbnail, BlurHash, tiny) and the same road as the indexing.
    return resize_rgb(image, width, height, kTriangle);
}

Result<DecodedRgb> resize_rgb(const DecodedRgb& image, std::uint32_t width, std::uint32_t height,
                              const ResampleFilter& filter) {
    if (image.width == 0 || image.height == 0 || width == 0 || height == 0) return fail("invalid image size");
    // Widened to size_t before multiplying, so that large sides do not overflow 32 bits.
    const std::size_t expected = std::size_t{image.width} * image.height * 3;
    if (image.pixels.size() < expected)
        return fail("buffer too small: got {}, expected {}", image.pixels.size(), expected);
    // Returns a copy, alpha included, without running the filter.
    if (width == image.width && height == image.height) return image;
    // The buffer may be longer than the picture needs; the view is cut to exactly the expected
    // bytes.
    auto pixels = resample(PixelView{std::span(image.pixels).first(expected), image.width, image.height, 3}, width,
                           height, filter);
    if (!pixels) return std::unexpected(pixels.error());
    DecodedRgb out{std::move(*pixels), width, height};
    // The alpha goes through the same filter as the colours over white, so that the two still
    // agree on every pixel when the picture is laid on another ground.
    if (!image.alpha.empty()) {
        // The alpha plane is resampled as a picture with one channel, to the same size, so it
        // keeps one byte for each output pixel. If this fails, the resized colours are dropped as
        // well.
        auto alpha = resample(PixelView{image.alpha, image.width, image.height, 1}, width, height, filter);
        if (!alpha) return std::unexpected(alpha.error());
        out.alpha = std::move(*alpha);
    }
    return out;
}

}  // namespace qm::media
