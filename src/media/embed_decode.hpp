// embed_decode: one photo file to what an embed batch stores and feeds the image model: key,
// last-write time, file size, content fingerprint, metadata (date text, EXIF fields, pixel size) and a 224 × 224
// RGB image (triangle filter, no crop, aspect ratio not kept).
// - The photo is opened once (media/decode/photo_file) and its EXIF parsed once. Its thumbnail, when a
//   current one exists, is decoded instead of the photo; the EXIF data then comes from the
//   photo's head (photo_file's rule) and the fingerprint from two ranges, so it matches the
//   no-thumbnail case. The thumbnail is opened once too: whether it is current is told from
//   the bytes and the status that its decode reads anyway. A thumbnail drawn on the
//   checkerboard (a picture with transparent pixels) is not used: the board is no part of it.
// - The photo itself goes through the shared decoder with orientation applied once, whatever
//   the format, so one photo gets one image with or without a thumbnail.
// - Corrupt, truncated, empty or mislabelled files give an error text and a logged reason.
// No shared state; decode_batch runs one photo a task on the background decode pool (the embed
// decode pool, at normal priority, when QUILLMERE_EMBED_NO_DEGRADE is on) and blocks until all
// are done. Never call it from a thread of those pools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/decode/photo_file.hpp"
#include "platform/error.hpp"
#include "records/photo_records.hpp"

namespace qm::media {

namespace fs = std::filesystem;

inline constexpr std::uint32_t kEmbedInputSide = 224;
inline constexpr std::size_t kEmbedPixelBytes = std::size_t{kEmbedInputSide} * kEmbedInputSide * 3;
inline constexpr std::uint32_t kEmbedDecodeBound = 320;

struct DecodedPhoto {
    PhotoFileFacts file;
    PhotoMetadata meta;
    std::vector<std::uint8_t> pixels;  // kEmbedPixelBytes
};

// `thumbnail`: where the photo's thumbnail would be (counts when it is current: usable and no
// older than the photo), or nothing.
Result<DecodedPhoto> decode_for_embed(const fs::path& path, const std::optional<fs::path>& thumbnail = std::nullopt);

struct DecodedBatch {
    std::vector<DecodedPhoto> decoded;  // input order
    std::vector<std::string> failed;    // error texts, input order
};
// thumbnail_of(path) gives the thumbnail location of a photo (may be empty: no thumbnail).
DecodedBatch decode_batch(const std::vector<std::string>& paths, bool with_thumbnails);

}  // namespace qm::media
