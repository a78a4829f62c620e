/*
 * Scores the sharpness of a picture as the variance of a four-neighbour Laplacian over its grey
 * pixels, so a flat image gives 0 and strong edges raise the score. RGB buffers and thumbnail
 * files are first brought to grey, then share that one pass.
 */
#include "media/blur.hpp"

#include <vector>

#include "core/logger.hpp"
#include "media/image_decoder.hpp"

namespace qm::media {

namespace {
constexpr std::string_view kLog = "quillmere_lib::media::blur";
}

double laplacian_variance(std::span<const std::uint8_t> g, std::uint32_t w, std::uint32_t h) {
    // Without an interior pixel the divisor below would be zero or the unsigned w - 2 would wrap;
    // the 0 returned here equals a flat image's score.
    if (w <= 2 || h <= 2 || g.size() < std::size_t{w} * h) return 0;
    double sum = 0, sum_sq = 0;
    for (std::uint32_t y = 1; y + 1 < h; ++y) {
        const std::uint8_t* row = &g[std::size_t{y} * w];
        const std::uint8_t* up = row - w;
        const std::uint8_t* down = row + w;
        for (std::uint32_t x = 1; x + 1 < w; ++x) {
            const double l = 4.0 * row[x] - row[x - 1] - row[x + 1] - up[x] - down[x];
            sum += l;
            sum_sq += l * l;
        }
    }
    const double n = static_cast<double>(w - 2) * (h - 2);
    const double mean = sum / n;
    const double variance = sum_sq / n - mean * mean;
    // Rounding in the subtraction can leave a nearly flat image slightly below zero.
    return variance < 0 ? 0 : variance;
}

std::optional<double> laplacian_variance_rgb(std::span<const std::uint8_t> rgb, std::uint32_t w, std::uint32_t h) {
    if (w <= 2 || h <= 2 || rgb.size() != std::size_t{w} * h * 3) return std::nullopt;
    std::vector<std::uint8_t> grey(std::size_t{w} * h);
    for (std::size_t i = 0; i < grey.size(); ++i) {
        const std::uint32_t r = rgb[i * 3], gg = rgb[i * 3 + 1], b = rgb[i * 3 + 2];
        // The weights sum to 10000 and 5000 rounds to nearest: white gives 2555000 / 10000 = 255,
        // so the byte never overflows.
        grey[i] = static_cast<std::uint8_t>((2126 * r + 7152 * gg + 722 * b + 5000) / 10000);
    }
    return laplacian_variance(grey, w, h);
}

std::optional<double> blur_score_of_file(const std::filesystem::path& thumbnail) {
    std::uint32_t w = 0, h = 0;
    auto grey = decode_file_grey(thumbnail, w, h);
    if (!grey) {
        log::warn(kLog, "[Blur] decode failed for {}: {}", thumbnail.string(), grey.error().message);
        return std::nullopt;
    }
    return laplacian_variance(*grey, w, h);
}

}  // namespace qm::media
