// image_decoder_internal: the decoder's parts that media/decode's own modules share (PhotoFile's
// EXIF questions, the rotation's metadata edit, the metadata reader) and that the decoder's
// tests pin down. Nothing outside media/decode includes it but tests and benchmarks; the rules
// of image_decoder.hpp hold here too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/decode/image_decoder.hpp"

namespace Exiv2 {
class Image;
class ExifData;
}

namespace qm::media {

// The pixel cap: "image too large ({}x{})" of the kind invalid_argument.
Result<void> check_pixel_cap(std::uint64_t width, std::uint64_t height);

// The EXIF, IPTC and XMP of a photo's bytes, parsed; nullptr when exiv2 cannot read them.
std::unique_ptr<Exiv2::Image> open_image_metadata(std::span<const std::uint8_t> bytes);
// The same turn for a change: parses `bytes`, runs `edit` on the image, writes the metadata back
// and answers the new file bytes; nothing when exiv2 cannot read or write them.
std::optional<std::string> edit_image_metadata(std::span<const std::uint8_t> bytes,
                                               const std::function<void(Exiv2::Image&)>& edit);

// read_exif_orientation over bytes in memory (no libtiff fallback).
std::optional<std::uint32_t> read_exif_orientation_bytes(std::span<const std::uint8_t> bytes);
// apply_exif_orientation on 3- or 4-byte pixels.
void apply_exif_orientation(std::uint32_t orientation, std::vector<std::uint8_t>& pixels, std::uint32_t& width,
                            std::uint32_t& height);

// The embedded thumbnail of a JPEG file as ExifThumbnail says; reads the first 256 KiB.
std::optional<ExifThumbnail> read_exif_thumbnail(const fs::path& path);
// Orientation and usable embedded thumbnail of a JPEG's first bytes (256 KiB are enough) in one
// parse; a JPEG without an Exif segment is not parsed at all.
struct JpegExif {
    std::optional<std::uint32_t> orientation;  // as stored
    std::optional<ExifThumbnail> thumbnail;    // as read_exif_thumbnail decides
};
JpegExif read_jpeg_exif(std::span<const std::uint8_t> head);
// The same answer from EXIF data already parsed out of `jpeg` (the bytes it was parsed from).
JpegExif jpeg_exif_of(const Exiv2::ExifData& exif, std::span<const std::uint8_t> jpeg);
// The orientation tag of parsed EXIF data (1..8 as stored); nothing when absent or unreadable.
std::optional<std::uint32_t> exif_orientation_of(const Exiv2::ExifData& exif);
std::optional<std::size_t> find_exif_tiff_offset(std::span<const std::uint8_t> jpeg);

// scaled_decode_bytes of a file by its path (libvips reads it).
Result<DecodedRgb> scaled_decode(const fs::path& path, std::uint32_t bound, AlphaRule alpha = AlphaRule::drop);
// Any supported file at most `bound` on its longer side with the orientation applied once, read
// by path: the scaled decode when eligible, else decode_image_bytes_within.
Result<DecodedRgb> decode_file_oriented(const fs::path& path, std::uint32_t bound, AlphaRule alpha = AlphaRule::drop);
// 8-bit grey of an encoded image file by the decoder's own colour-to-grey conversion.
Result<std::vector<std::uint8_t>> decode_file_grey(const fs::path& path, std::uint32_t& width, std::uint32_t& height);

}  // namespace qm::media
