// noisy_picture: a generated RGB picture for decoder, thumbnail and indexing tests: a
// left-to-right gradient with noise, the left column dark and the top quarter red-tinted so that
// orientation errors show.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>

#include "media/decode/image_decoder.hpp"

namespace qm_test {

inline qm::media::DecodedRgb noisy_picture(std::uint32_t w, std::uint32_t h, unsigned seed, int noise_amplitude) {
    qm::media::DecodedRgb img;
    img.width = w;
    img.height = h;
    img.pixels.resize(std::size_t{w} * h * 3);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-noise_amplitude, noise_amplitude);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = &img.pixels[(std::size_t{y} * w + x) * 3];
            const int base = static_cast<int>(40 + 180 * x / std::max(1u, w - 1));
            p[0] = static_cast<std::uint8_t>(std::clamp(base + noise(rng) + (y < h / 4 ? 60 : 0), 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(base + noise(rng), 0, 255));
            p[2] = static_cast<std::uint8_t>(std::clamp(255 - base + noise(rng), 0, 255));
        }
    return img;
}

}  // namespace qm_test
