// Which side of the clean-up's threshold (60) a picture falls on, by both roads that measure it
// (the thumbnail job and the blur scan), and what its thumbnail shows. A drawing on a clear ground
// is measured on what shows, so a sharp one is never proposed however light or dark it is; a
// blurred photo and a smooth gradient, which have no detail to show, are.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "common/sharpness_set.hpp"
#include "media/decode/blur.hpp"
#include "media/thumbnails/blurhash_cache.hpp"
#include "media/thumbnails/thumbnail_task.hpp"
#include "unit/media/media_fixture.hpp"

namespace blur_threshold_test {

using namespace qm::media;
using mt::bytes_of;

constexpr double kThreshold = 60;
constexpr std::uint32_t kW = 1200, kH = 800;

// Diagonal bands about 56 px across, a third of the picture: the drawing.
bool in_band(int x, int y) { return ((x + y) / 80) % 3 == 0; }
// Whether the drawing covers (or misses) the whole neighbourhood of a point, 10 px each way.
std::optional<bool> band_around(int x, int y) {
    const bool centre = in_band(x, y);
    for (int d : {-10, 10})
        if (in_band(x + d, y) != centre || in_band(x, y + d) != centre) return std::nullopt;
    return centre;
}

// An RGBA picture of one colour whose alpha is `alpha(x, y)`.
std::vector<std::uint8_t> drawing(std::uint8_t grey, const std::function<std::uint8_t(int, int)>& alpha) {
    std::vector<std::uint8_t> px;
    px.reserve(std::size_t{kW} * kH * 4);
    for (int y = 0; y < int(kH); ++y)
        for (int x = 0; x < int(kW); ++x) px.insert(px.end(), {grey, grey, grey, alpha(x, y)});
    return px;
}

// The drawing's alpha blurred as a photo's edges are (three box passes, three times over).
std::function<std::uint8_t(int, int)> soft_bands() {
    qm::media::DecodedRgb plane{{}, kW, kH};
    for (int y = 0; y < int(kH); ++y)
        for (int x = 0; x < int(kW); ++x) plane.pixels.insert(plane.pixels.end(), 3, in_band(x, y) ? 255 : 0);
    for (int i = 0; i < 3; ++i) plane = qm_test::blurred_copy(std::move(plane));
    auto shared = std::make_shared<qm::media::DecodedRgb>(std::move(plane));
    return [shared](int x, int y) { return shared->pixels[(std::size_t(y) * kW + x) * 3]; };
}

// A wallpaper's smooth diagonal gradient with the dither of an 8-bit export (±1).
qm::media::DecodedRgb gradient() {
    return qm_test::shaded(kW, kH, 3, 1, [](std::uint32_t x, std::uint32_t y) {
        return 40 + static_cast<int>(160 * (x + y) / (kW + kH));
    });
}

struct Row {
    const char* name;
    std::function<void(const fs::path&)> write;
    bool proposed;     // below the threshold
    bool drawn;        // the drawing's bands must stand out from their ground in the thumbnail
    const char* why;
};

double luma(const std::uint8_t* p) { return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]; }

TEST(BlurThreshold, EachPictureFallsOnItsSideAndItsThumbnailShowsIt) {
    mt::TempDir dir;
    const auto sharp = qm_test::sharpness_set().front();
    const auto png = [](std::vector<std::uint8_t> px) {
        return [px = std::move(px)](const fs::path& p) { ASSERT_TRUE(mt::save_bands(p, px, kW, kH, 4, "png")); };
    };
    const auto jpeg = [](const qm::media::DecodedRgb& img) {
        return [&img](const fs::path& p) { mt::write(p, mt::jpeg_bytes(img, 90)); };
    };
    const auto bands = [](int x, int y) { return std::uint8_t(in_band(x, y) ? 255 : 0); };
    const auto smooth = gradient();
    const Row rows[] = {
        {"white-bands.png", png(drawing(255, bands)), false, true,
         "white on a clear ground: blank over white, sharp against the clear parts"},
        {"black-bands.png", png(drawing(0, bands)), false, true, "black on a clear ground: sharp over white"},
        {"soft-white-bands.png", png(drawing(255, soft_bands())), true, false,
         "a white drawing whose edges are blurred is blurred over any ground"},
        {"sharp.jpg", jpeg(sharp.sharp), false, false, "a sharp photo of soft detail"},
        {"blurred.jpg", jpeg(sharp.blurred), true, false, "its blurred copy"},
        {"gradient.png", [&](const fs::path& p) { mt::write_png(p, smooth); }, true, false,
         "a smooth gradient has no detail: proposed, its tile shows what it is"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto photo = dir.path / row.name;
        row.write(photo);
        const auto thumb = dir.path / (std::string(row.name) + ".thumb.jpg");
        BlurhashCache cache(fs::path(), 10);
        auto made = run_thumbnail_task(photo.string(), thumb.string(), false, std::nullopt, cache);
        ASSERT_TRUE(made) << made.error().message;
        ASSERT_TRUE(made->blur_score);
        auto scanned = photo_blur_score(photo.string());
        ASSERT_TRUE(scanned) << scanned.error().message;
        EXPECT_EQ(*scanned, *made->blur_score) << "both roads measure alike";
        EXPECT_EQ(*made->blur_score < kThreshold, row.proposed) << "score " << *made->blur_score << ": " << row.why;
        if (!row.drawn) continue;
        auto shown = decode_rgb_by_format(bytes_of(mt::read(thumb)));
        ASSERT_TRUE(shown);
        double inside = 0, outside = 0;
        int n_in = 0, n_out = 0;
        const double scale = double(kW) / shown->width;
        for (std::uint32_t y = 0; y < shown->height; y += 3)
            for (std::uint32_t x = 0; x < shown->width; x += 3) {
                const auto band = band_around(int(x * scale + scale / 2), int(y * scale + scale / 2));
                if (!band) continue;
                const double v = luma(&shown->pixels[(std::size_t{y} * shown->width + x) * 3]);
                (*band ? inside : outside) += v;
                ++(*band ? n_in : n_out);
            }
        ASSERT_GT(n_in, 100);
        ASSERT_GT(n_out, 100);
        EXPECT_GT(std::abs(inside / n_in - outside / n_out), 120.0)
            << "the drawing stands out from the board behind it: " << inside / n_in << " against " << outside / n_out;
    }
}

}  // namespace blur_threshold_test
