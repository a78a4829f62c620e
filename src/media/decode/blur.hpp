// blur: the sharpness of a photo as the variance of the Laplacian of its grey thumbnail
// (low = few edges = blurry). Scores are measured on the 400-pixel thumbnail so every photo is
// judged at the same scale, on the thumbnail's RGB pixels before they are encoded: the
// thumbnail job and the blur scan both take them from the thumbnail road (media/thumbnails/thumbnail_task's
// photo_blur_score), so a photo's score never depends on which of them measured it, and it keeps
// the scale the UI's threshold was set on (JPEG smooths fine detail: scores of the encoded file
// ran up to three times lower). blur_score_of_file reads a thumbnail file back (diagnostics and
// tests). Pure functions apart from that file read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "platform/error.hpp"

namespace qm::media {

// Nothing when a side is 2 or less or the buffer is not width × height × 3 bytes.
std::optional<double> laplacian_variance_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                             std::uint32_t height);
// 0 when a side is 2 or less.
double laplacian_variance(std::span<const std::uint8_t> grey, std::uint32_t width, std::uint32_t height);
// Encoded thumbnail bytes (format from the content): decoded, turned to luma as
// laplacian_variance_rgb does, then laplacian_variance (0 for a side of 2 or less).
Result<double> blur_score_of_encoded(std::span<const std::uint8_t> bytes);
// From a thumbnail file (its encoded pixels, so lower than the photo's own score); nothing (after one warning) when it cannot be read or decoded.
std::optional<double> blur_score_of_file(const std::filesystem::path& thumbnail);

}  // namespace qm::media
