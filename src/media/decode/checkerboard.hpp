// checkerboard: what stands behind a picture's transparent pixels once it is kept without alpha.
// A JPEG thumbnail or preview of a picture with transparent pixels shows them over a neutral
// checkerboard drawn at the output size (squares of about a 25th of the longer side, 8 to 32 px)
// that stands apart from what the picture shows: the greys of the UI's light board behind dark
// and middle tones, those of its dark board behind light content (a white logo, a white-on-clear
// wallpaper), so the drawing never vanishes into its ground. The JPEG
// encoder lays such images on it and marks the file with a comment, so that readers which want
// the photo's own pixels (the image model, the BlurHash) can tell the board is not part of it.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "media/decode/image_decoder.hpp"

namespace qm::media {

// The text of the JPEG comment (COM segment) that marks a file drawn on the checkerboard.
inline constexpr std::string_view kCheckerboardComment = "quillmere: transparent pixels on a checkerboard";

enum class Checkerboard { light, dark };

// The board that stands apart from `image`'s content: dark when the alpha-weighted luma of its
// own colours is light, else (also without an alpha plane, or with nothing opaque) light.
Checkerboard checkerboard_behind(const DecodedRgb& image);

// The side of one square for an image of that size.
std::uint32_t checkerboard_square(std::uint32_t width, std::uint32_t height);

// `image`'s pixels with its transparent ones over the board checkerboard_behind picks: out = a × colour + (1 − a) ×
// square, worked out from the colours composited onto white and the alpha plane, which the
// resampling carried alike. The pixels as they are when the image has no alpha plane. The alpha
// plane must be width × height bytes (encode_jpeg checks it).
std::vector<std::uint8_t> onto_checkerboard(const DecodedRgb& image);

// Whether JPEG bytes carry the checkerboard's comment in their header.
bool jpeg_shows_checkerboard(std::span<const std::uint8_t> jpeg);

}  // namespace qm::media
