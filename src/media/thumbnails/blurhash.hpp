// blurhash: the published BlurHash encoding of small RGB images (the UI's grid placeholders).
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/error.hpp"

namespace qm::media {

// Encodes `components_x` × `components_y` (1..9 each) components of RGB (3 bytes a pixel) or
// RGBA (4 bytes a pixel; alpha ignored) pixels.
Result<std::string> blurhash_encode(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t bytes_per_pixel, int components_x = 3, int components_y = 2);

}  // namespace qm::media
