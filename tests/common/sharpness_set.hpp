// sharpness_set: generated photos a person calls sharp, each with a blurred copy, for the blur
// score's tests. The textures are the soft-edged detail of real photos (low-contrast edges, small
// text, fine grain) at 1024 × 768, so that a measure which softens them (the thumbnail's pixels)
// would rate them blurry; each copy is blurred by three box passes (about a Gaussian of 3.5 px).
// Every picture carries light grain, so its JPEG file is a photo's size (at least 51,200 bytes).
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/noisy_picture.hpp"
#include "media/decode/image_decoder.hpp"

namespace qm_test {

struct SharpAndBlurred {
    std::string name;
    qm::media::DecodedRgb sharp;
    qm::media::DecodedRgb blurred;
};

// One box pass of radius r along one axis (running sums, edges clamped): `step` is 3 along a
// row, 3 × width along a column.
inline void box_line(std::uint8_t* first, int n, std::size_t step, int r, std::vector<int>& line) {
    line.assign(static_cast<std::size_t>(n), 0);
    for (int i = 0; i < n; ++i) line[static_cast<std::size_t>(i)] = first[static_cast<std::size_t>(i) * step];
    const auto at = [&](int i) { return line[static_cast<std::size_t>(std::clamp(i, 0, n - 1))]; };
    int sum = 0;
    for (int d = -r; d <= r; ++d) sum += at(d);
    for (int i = 0; i < n; ++i) {
        first[static_cast<std::size_t>(i) * step] = static_cast<std::uint8_t>(sum / (2 * r + 1));
        sum += at(i + r + 1) - at(i - r);
    }
}

// Three box passes of radius 3 on both axes (about a Gaussian of 3.5 px), then the sensor's
// light grain again (±2), which no blur takes from a real photo.
inline qm::media::DecodedRgb blurred_copy(qm::media::DecodedRgb img) {
    const int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
    std::vector<int> line;
    for (int pass = 0; pass < 3; ++pass)
        for (int c = 0; c < 3; ++c) {
            for (int y = 0; y < h; ++y) box_line(&img.pixels[static_cast<std::size_t>(y) * w * 3 + c], w, 3, 3, line);
            for (int x = 0; x < w; ++x) box_line(&img.pixels[static_cast<std::size_t>(x) * 3 + c], h, std::size_t(w) * 3, 3, line);
        }
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> grain(-2, 2);
    for (auto& v : img.pixels) v = static_cast<std::uint8_t>(std::clamp(v + grain(rng), 0, 255));
    return img;
}

// A grey picture from a function of the pixel, with light grain (±`grain`) on every channel.
template <class Shade>
qm::media::DecodedRgb shaded(std::uint32_t w, std::uint32_t h, unsigned seed, int grain, Shade shade) {
    qm::media::DecodedRgb img{std::vector<std::uint8_t>(std::size_t{w} * h * 3), w, h};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-grain, grain);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const int v = shade(x, y);
            auto* p = &img.pixels[(std::size_t{y} * w + x) * 3];
            p[0] = static_cast<std::uint8_t>(std::clamp(v + 6 + noise(rng), 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(v + noise(rng), 0, 255));
            p[2] = static_cast<std::uint8_t>(std::clamp(v - 8 + noise(rng), 0, 255));
        }
    return img;
}

inline std::vector<SharpAndBlurred> sharpness_set(std::uint32_t w = 1024, std::uint32_t h = 768) {
    std::vector<SharpAndBlurred> out;
    const auto add = [&](std::string name, qm::media::DecodedRgb sharp) {
        auto blurred = blurred_copy(sharp);
        out.push_back({std::move(name), std::move(sharp), std::move(blurred)});
    };
    // Soft-contrast edges: a checkerboard 22 grey levels deep over a gradient.
    add("edges", shaded(w, h, 11, 3, [&](std::uint32_t x, std::uint32_t y) {
            return 90 + static_cast<int>(70 * x / w) + (((x / 37) + (y / 29)) % 2 == 0 ? 11 : -11);
        }));
    // Small faint text: rows of glyph-like strokes, 25 levels darker than the page.
    std::mt19937 rng(5);
    std::vector<std::uint8_t> ink(std::size_t{w} * h, 0);
    for (std::uint32_t row = 24; row + 14 < h; row += 20)
        for (std::uint32_t col = 24; col + 10 < w; col += 9) {
            if (rng() % 10 < 3) continue;
            const std::uint32_t stem = col + rng() % 5;
            for (std::uint32_t y = row; y < row + 11; ++y) ink[std::size_t{y} * w + stem] = 1;
            const std::uint32_t bar = row + rng() % 11;
            for (std::uint32_t x = col; x < col + 6; ++x) ink[std::size_t{bar} * w + x] = 1;
        }
    add("text", shaded(w, h, 12, 3, [&](std::uint32_t x, std::uint32_t y) { return ink[std::size_t{y} * w + x] ? 185 : 210; }));
    // Fine grain over a gradient (foliage, sand, fabric seen from afar).
    add("grain", noisy_picture(w, h, 13, 16));
    return out;
}

}  // namespace qm_test
