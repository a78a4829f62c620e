// blur: the sharpness of a photo as the variance of the Laplacian of its grey thumbnail
// (low = few edges = blurry). Scores are measured on the 400-pixel thumbnail so every photo is
// judged at the same scale. Pure functions apart from blur_score's file read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace qm::media {

// Nothing when a side is 2 or less or the buffer is not width × height × 3 bytes.
std::optional<double> laplacian_variance_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                             std::uint32_t height);
// 0 when a side is 2 or less.
double laplacian_variance(std::span<const std::uint8_t> grey, std::uint32_t width, std::uint32_t height);
// From a thumbnail file; nothing (after one warning) when it cannot be decoded.
std::optional<double> blur_score_of_file(const std::filesystem::path& thumbnail);

}  // namespace qm::media
