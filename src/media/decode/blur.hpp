// blur: the sharpness of a photo as the variance of the Laplacian of its grey image (low = few
// edges = blurry). Every photo is measured at one scale, its longer side at kBlurScoreSide
// pixels, on pixels that keep the photo's own sharpness: the photo's decode (shrunk on load, at
// least that size) turned to luma and brought to the scale with a Lanczos-3 filter. The
// thumbnail's pixels are no measure: their triangle filter and the JPEG they are stored in
// soften fine detail, so sharp photos read about half their score and fell below the clean-up's
// threshold of 60. The thumbnail job and the blur scan both hand blur_score_of_photo the same
// decode (media/thumbnails/thumbnail_task), so a photo's score never depends on which of them
// measured it (scores stored by the thumbnail measure are forgotten by the library's schema step
// 24 and measured again). blur_score_of_file reads a thumbnail file back (diagnostics and tests).
// Pure functions apart from that file read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "media/decode/image_decoder.hpp"
#include "platform/error.hpp"

namespace qm::media {

// The longer side, in pixels, that every photo's sharpness is measured at.
inline constexpr std::uint32_t kBlurScoreSide = 400;

// One luma byte a pixel for the first `pixels` pixels of 8-bit RGB (Rec. 709 weights, rounded).
std::vector<std::uint8_t> rec709_luma(std::span<const std::uint8_t> rgb, std::size_t pixels);
// Nothing when a side is 2 or less or the buffer is not width × height × 3 bytes.
std::optional<double> laplacian_variance_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                             std::uint32_t height);
// 0 when a side is 2 or less.
double laplacian_variance(std::span<const std::uint8_t> grey, std::uint32_t width, std::uint32_t height);
// A decoded photo's score: its Rec. 709 luma resampled with Lanczos-3 to kBlurScoreSide on the
// longer side (a smaller photo is measured as it is, never enlarged), then laplacian_variance.
// A picture with clear pixels (an alpha plane beside colours over white) is measured on what
// shows: over white and over black, the larger score (a white drawing on a clear ground is blank
// over white, its edges are the clear parts' edges).
// Fails for a buffer that is not width × height × 3 or a side of 2 pixels or less.
Result<double> blur_score_of_photo(const DecodedRgb& image);
// Encoded thumbnail bytes (format from the content): decoded, turned to luma as
// laplacian_variance_rgb does, then laplacian_variance (0 for a side of 2 or less).
Result<double> blur_score_of_encoded(std::span<const std::uint8_t> bytes);
// From a thumbnail file (its encoded pixels, so lower than the photo's own score); nothing (after one warning) when it cannot be read or decoded.
std::optional<double> blur_score_of_file(const std::filesystem::path& thumbnail);

}  // namespace qm::media
