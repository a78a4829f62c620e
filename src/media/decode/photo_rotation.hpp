// photo_rotation: a quarter turn of one photo file, in place, losing nothing.
// - JPEG: only the EXIF orientation changes. A SHORT orientation entry of count 1 in IFD0 of the
//   Exif APP1 segment is rewritten where it stands (two bytes, every offset checked against that
//   segment); a JPEG without one gets one added through exiv2. Pixels are never re-encoded.
// - PNG (8 bits a channel): decoded with its alpha, turned as displayed (its own orientation
//   applied), encoded again with libpng, its EXIF/XMP/IPTC carried over with orientation 1.
// - Everything else is refused with a clear error: HEIF (its display ignores EXIF orientation),
//   RAW and multi-frame formats (a rewrite would lose data), and formats without a lossless
//   writer here.
// - The new orientation is the turn applied after the stored one (mirrored values included).
// - The new content goes to a hidden temp file beside the photo (no photo extension, so walks
//   and the watcher pass it over), flushed, and renamed over it with the file's mode: a kill
//   leaves the old file or the new one. Every failure before the rename leaves the file untouched.
// Runs on the calling thread; callers serialise turns of one file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "platform/error.hpp"

namespace qm::media {

enum class TurnDirection { left, right };  // a quarter turn counter-clockwise / clockwise

// "left" or "right"; any other text is an invalid_argument error.
Result<TurnDirection> turn_direction(std::string_view text);

// The orientation that shows the picture turned after `stored` (1..8; anything else counts as 1).
std::uint16_t turned_orientation(std::uint32_t stored, TurnDirection turn);

// Where the orientation entry's value lies in a JPEG file: the byte offset of its first value
// byte, its byte order and its value; nothing when no SHORT count-1 entry lies wholly inside an
// Exif APP1 segment before the scan.
struct OrientationEntry {
    std::size_t value_offset = 0;
    bool little_endian = false;
    std::uint16_t value = 1;
};
std::optional<OrientationEntry> find_orientation_entry(std::span<const std::uint8_t> jpeg);

Result<void> rotate_photo_file(const std::filesystem::path& path, TurnDirection turn);

}  // namespace qm::media
