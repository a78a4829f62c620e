#include "media/decode/blur.hpp"

#include <algorithm>
#include <vector>

#include "core/log/logger.hpp"
#include "platform/file_io.hpp"
#include "media/decode/image_decoder.hpp"
#include "media/decode/resampler.hpp"

namespace qm::media {

namespace {
constexpr std::string_view kLog = "quillmere_lib::media::blur";
}  // namespace

// Rec. 709 weights scaled by 10,000, rounded to the nearest value; always 0..255.
std::vector<std::uint8_t> rec709_luma(std::span<const std::uint8_t> rgb, std::size_t pixels) {
    std::vector<std::uint8_t> grey(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint32_t r = rgb[i * 3], g = rgb[i * 3 + 1], b = rgb[i * 3 + 2];
        grey[i] = static_cast<std::uint8_t>((2126 * r + 7152 * g + 722 * b + 5000) / 10000);
    }
    return grey;
}

double laplacian_variance(std::span<const std::uint8_t> g, std::uint32_t w, std::uint32_t h) {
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
    return variance < 0 ? 0 : variance;
}

std::optional<double> laplacian_variance_rgb(std::span<const std::uint8_t> rgb, std::uint32_t w, std::uint32_t h) {
    if (w <= 2 || h <= 2 || rgb.size() != std::size_t{w} * h * 3) return std::nullopt;
    return laplacian_variance(rec709_luma(rgb, std::size_t{w} * h), w, h);
}

namespace {

// A grey image's score at the measuring scale (a smaller one as it is, never enlarged).
Result<double> score_at_blur_scale(const std::vector<std::uint8_t>& grey, std::uint32_t w, std::uint32_t h) {
    if (std::max(w, h) <= kBlurScoreSide) return laplacian_variance(grey, w, h);
    auto size = fit_within(w, h, kBlurScoreSide);
    if (!size) return std::unexpected(size.error());
    if (size->width <= 2 || size->height <= 2) return fail("图片太小，无法评分: {}x{}", size->width, size->height);
    // Luma first: one channel to resample instead of three; the filter is linear either way.
    auto scaled = resample(PixelView{grey, w, h, 1}, size->width, size->height, kLanczos3);
    if (!scaled) return std::unexpected(scaled.error());
    return laplacian_variance(*scaled, size->width, size->height);
}

}  // namespace

Result<double> blur_score_of_photo(const DecodedRgb& image) {
    const std::size_t pixels = std::size_t{image.width} * image.height;
    if (image.width <= 2 || image.height <= 2) return fail("图片太小，无法评分: {}x{}", image.width, image.height);
    if (image.pixels.size() != pixels * 3) return fail("invalid RGB buffer length: got {}, expected {}", image.pixels.size(), pixels * 3);
    std::vector<std::uint8_t> grey = rec709_luma(image.pixels, pixels);
    if (image.alpha.size() != pixels) return score_at_blur_scale(grey, image.width, image.height);
    // Over white a white drawing on a clear ground is blank, over black a black one: the
    // picture is measured over the ground its edges show against. Luma is linear, so over black
    // it is the luma over white less what the white added, (255 − alpha).
    std::vector<std::uint8_t> over_black(pixels);
    for (std::size_t i = 0; i < pixels; ++i)
        over_black[i] = static_cast<std::uint8_t>(std::max(0, int{grey[i]} - (255 - int{image.alpha[i]})));
    auto on_white = score_at_blur_scale(grey, image.width, image.height);
    if (!on_white) return on_white;
    auto on_black = score_at_blur_scale(over_black, image.width, image.height);
    if (!on_black) return on_black;
    return std::max(*on_white, *on_black);
}

Result<double> blur_score_of_encoded(std::span<const std::uint8_t> bytes) {
    // Thumbnails carry no alpha; should one ever do, it is scored as it is shown.
    auto image = decode_rgb_by_format(bytes, AlphaRule::onto_white);
    if (!image) return std::unexpected(image.error());
    const std::size_t pixels = std::size_t{image->width} * image->height;
    if (image->pixels.size() < pixels * 3) return fail("decoded buffer too small");
    return laplacian_variance(rec709_luma(image->pixels, pixels), image->width, image->height);
}

std::optional<double> blur_score_of_file(const std::filesystem::path& thumbnail) {
    auto score = [&]() -> Result<double> {
        auto bytes = platform::read_file(thumbnail);
        if (!bytes) return std::unexpected(bytes.error());
        return blur_score_of_encoded(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    }();
    if (!score) {
        log::warn(kLog, "[Blur] decode failed for {}: {}", thumbnail.string(), score.error().message);
        return std::nullopt;
    }
    return *score;
}

}  // namespace qm::media
