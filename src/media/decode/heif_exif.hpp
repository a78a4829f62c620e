// heif_exif: where a HEIF file keeps its EXIF data, which exiv2 0.27 does not read. The data is
// an item of the file's `meta` box: `iinf` names the item of type "Exif", `iloc` says where its
// bytes lie in the file, and those begin with the 4-byte offset of the TIFF header. Every read
// is checked against the end of the bytes given; pure, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace qm::media {

// The TIFF bytes of the file's EXIF item (a view into `file`), or nothing: no such item, or one
// stored other than as one extent at file offsets, the way cameras and libheif store it.
std::optional<std::span<const std::uint8_t>> heif_exif_tiff(std::span<const std::uint8_t> file);

}  // namespace qm::media
