// image_decoder: photo files or bytes to 8-bit RGB, for every caller that derives images from
// photos (thumbnails, BlurHash, tiny thumbnails, the indexing decode).
// - JPEG goes to libjpeg first (RGB on the calling thread) and, when libjpeg cannot give RGB
//   (CMYK) or fails, to libvips' loader on the same bytes; when both fail the error holds both
//   texts. A corrupt-data warning (a truncated file) is a failure on both roads.
// - libvips does the other decoding (started once: operation cache off; its error buffer is read by
//   each failing call and cleared after every call). The pixels are worked out on the calling thread, never in
//   libvips' worker threads: our pools parallelise. Large files are read at the size asked for
//   with shrink-on-load and never exist at full size.
// - One pixel cap for every path: a header stating more than 16,384 px a side or 200 MP is
//   refused with "image too large ({}x{})" before any pixels are decoded; that refusal, and
//   nothing else here, has the kind invalid_argument (callers stop there instead of retrying
//   the whole file).
// - Alpha: by default an alpha channel is dropped without blending and the colour values are
//   used as they are (what CLIP's preprocessing expects). What is shown to a person (thumbnails,
//   tiny images, previews, BlurHash) asks for AlphaRule::onto_white: transparent pixels are
//   composited onto white, so the colours an editor left under alpha 0 never show as black or
//   noisy blobs, and the alpha of a picture that has transparent pixels is kept beside them
//   (DecodedRgb::alpha). Resizing and turning carry it along; the JPEG encoder lays such a
//   picture on a checkerboard that stands apart from its content, at its final size
//   (media/decode/checkerboard); BlurHash reads the colours over white, the blur score what
//   shows over white and over black (media/decode/blur).
// - Colour: an embedded ICC profile (Display P3, Adobe RGB, a CMYK press profile) is converted to
//   sRGB on every road; a profile that cannot be used leaves the stored numbers.
// - EXIF orientation (read through exiv2; any exiv2 exception means "no EXIF") is applied exactly
//   once by the functions that say "oriented"; HEIF takes libheif's container transforms and its
//   EXIF orientation is ignored.
// - Photo metadata is opened through `open_image_metadata` (image_decoder_internal) only:
//   exiv2's XMP parser keeps one namespace table for the process, so the opening and parsing
//   take turns.
// - This header is what media's roads call (PhotoFile, the thumbnail task, the previews) and
//   the few plain decodes of encoded bytes elsewhere; the parts behind it that media/decode's
//   own modules share are in image_decoder_internal.hpp.
// Stateless apart from the one-time library set-up; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/decode/resampler.hpp"
#include "platform/error.hpp"

namespace qm::media {

namespace fs = std::filesystem;

struct DecodedRgb {
    std::vector<std::uint8_t> pixels;  // R,G,B a pixel, rows top to bottom, no padding
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Empty when every pixel is opaque (always, but for AlphaRule::onto_white). Else one byte a
    // pixel in the order of `pixels`, whose colours are then the ones composited onto white.
    std::vector<std::uint8_t> alpha{};
};

// What becomes of an alpha channel on the way to RGB.
enum class AlphaRule {
    drop,        // the colour values as stored, whatever the alpha (CLIP's preprocessing)
    onto_white,  // composited onto white, the alpha kept when some pixel is not opaque (shown to a person)
};

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const ImageSize&) const = default;
};

inline constexpr std::uint32_t kMaxImageSide = 16'384;
inline constexpr std::uint64_t kMaxImagePixels = 200'000'000;
inline constexpr std::uint64_t kDecodeGuardMaxBytes = 536'870'912;

// libvips and exiv2 set-up; every function below calls it, start-up may call it early.
void init_image_codecs();

// Refuses files over 512 MiB and files whose first 64 bytes are all zero (broken copies).
Result<void> decode_guard_check(const fs::path& path);
// The same verdict from the file's size and first bytes (64 are enough); `path` for the log.
Result<void> decode_guard_check(std::uint64_t size, std::span<const std::uint8_t> head, const fs::path& path);

// "jpeg", "png", "webp", "bmp", "gif", "tiff", "heif" or "unknown" from at most 12 bytes.
std::string_view sniff_image_format(std::span<const std::uint8_t> header);

// The primary image's orientation tag (1..8 as stored); nothing without EXIF. The file's first
// 64 KiB, and for a TIFF whose directory lies past them, libtiff's header read.
std::optional<std::uint32_t> read_exif_orientation(const fs::path& path);
// Applies orientation 2..8 to the pixels and the alpha plane; anything else leaves them unchanged.
void apply_exif_orientation(std::uint32_t orientation, DecodedRgb& image);

// The camera's embedded JPEG thumbnail of a JPEG file, when it is usable as it is: no
// orientation other than 1, no colour profile on the photo (the thumbnail would need it too)
// and at least 400 px on its longer side.
struct ExifThumbnail {
    std::vector<std::uint8_t> bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// The frame size of JPEG bytes (they must start with FF D8); nothing for any other data.
std::optional<ImageSize> jpeg_frame_size(std::span<const std::uint8_t> jpeg);

// Scales so that the longer side equals `bound` (also upwards); "invalid image size" for 0.
Result<ImageSize> fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t bound);
// Exact-size resize of RGB pixels, and of the alpha plane when there is one, with the resampler's
// `filter` (linear, triangle, unless said otherwise).
Result<DecodedRgb> resize_rgb(const DecodedRgb& image, std::uint32_t width, std::uint32_t height);
Result<DecodedRgb> resize_rgb(const DecodedRgb& image, std::uint32_t width, std::uint32_t height,
                              const ResampleFilter& filter);

// In-memory bytes by their sniffed format, no orientation applied.
Result<DecodedRgb> decode_rgb_by_format(std::span<const std::uint8_t> bytes, AlphaRule alpha = AlphaRule::drop);
// decode_rgb_by_format, then the orientation of the same bytes (not for HEIF).
Result<DecodedRgb> decode_with_orientation(std::span<const std::uint8_t> bytes, AlphaRule alpha = AlphaRule::drop);
// A whole file read into memory; the path gives the extension (RAW previews) and messages. A RAW
// file shows the largest JPEG it embeds (the camera's preview, found by its markers), turned by
// its own EXIF tag or else the RAW file's; a TIFF-based one its first directory only when that is
// the larger picture.
Result<DecodedRgb> decode_image_bytes(std::span<const std::uint8_t> bytes, const fs::path& path,
                                      AlphaRule alpha = AlphaRule::drop);
// decode_image_bytes, then shrunk with resize_rgb to `bound` on its longer side when it is
// larger (never enlarged): the whole-file road of every "at most `bound`" decode.
Result<DecodedRgb> decode_image_bytes_within(std::span<const std::uint8_t> bytes, const fs::path& path,
                                             std::uint32_t bound, AlphaRule alpha = AlphaRule::drop);

// JPEG bytes shrunk on load by the largest factor of 2, 4 or 8 that keeps the longer side at
// least `min_long_side` (the caller resamples the rest), with the frame's own size; no
// orientation applied. libjpeg first, libvips on the same bytes second, as decode_rgb_by_format.
struct ShrunkJpeg {
    DecodedRgb image;
    ImageSize frame;  // the photo's stored size, before any orientation
};
Result<ShrunkJpeg> decode_jpeg_at_least(std::span<const std::uint8_t> bytes, std::uint32_t min_long_side,
                                        AlphaRule alpha = AlphaRule::drop);
// decode_image_bytes, except that a JPEG is shrunk on load as decode_jpeg_at_least does and
// then turned by its orientation tag: `orientation` when the caller parsed the same bytes'
// EXIF already (what that parse found, nothing included), else the bytes' own.
Result<DecodedRgb> decode_image_bytes_at_least(std::span<const std::uint8_t> bytes, const fs::path& path,
                                              std::uint32_t min_long_side, AlphaRule alpha = AlphaRule::drop,
                                              const std::optional<std::uint32_t>* orientation = nullptr);

// jpg, jpe, jpeg, png, bmp, gif, tif, tiff, webp (by extension, any case).
bool scaled_decode_supported(const fs::path& path);
// Decodes a file's bytes with shrink-on-load to exactly fit_within(frame, bound) when that is
// smaller than the frame, else at the frame's own size (never enlarged), so a thumbnail made
// from it needs no second resample. No orientation is applied: the caller reads it.
Result<DecodedRgb> scaled_decode_bytes(std::span<const std::uint8_t> bytes, std::uint32_t bound,
                                       AlphaRule alpha = AlphaRule::drop);

}  // namespace qm::media
