#include "media/decode/checkerboard.hpp"

#include <algorithm>
#include <array>
#include <cassert>

#include "media/decode/jpeg_segments.hpp"

namespace qm::media {

namespace {

constexpr std::uint8_t kCommentMarker = 0xFE;
// The light square first: the board starts with one at the top-left corner, as the UI's does.
constexpr std::array<std::array<int, 3>, 2> kSquares{{{245, 245, 244}, {214, 211, 209}}};
constexpr std::uint32_t kSquaresAlong = 25;
constexpr std::uint32_t kMinSquare = 8;
constexpr std::uint32_t kMaxSquare = 32;

}  // namespace

std::uint32_t checkerboard_square(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t longer = std::max(width, height);
    return std::clamp((longer + kSquaresAlong / 2) / kSquaresAlong, kMinSquare, kMaxSquare);
}

std::vector<std::uint8_t> onto_checkerboard(const DecodedRgb& image) {
    if (image.alpha.empty()) return image.pixels;
    const std::size_t n = std::size_t{image.width} * image.height;
    assert(image.alpha.size() == n && image.pixels.size() == n * 3);
    const std::uint32_t side = checkerboard_square(image.width, image.height);
    std::vector<std::uint8_t> out(image.pixels.size());
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::size_t i = std::size_t{y} * image.width + x;
            const auto& square = kSquares[((x / side) + (y / side)) & 1U];
            // The colour over white is a·c + (255 − a)·255 (over 255); over the square it is
            // a·c + (255 − a)·square: the same less (255 − a)·(255 − square).
            const int clear = 255 - image.alpha[i];
            for (int c = 0; c < 3; ++c) {
                const int lift = (clear * (255 - square[c]) + 127) / 255;
                out[i * 3 + c] = static_cast<std::uint8_t>(std::clamp(image.pixels[i * 3 + c] - lift, 0, 255));
            }
        }
    }
    return out;
}

bool jpeg_shows_checkerboard(std::span<const std::uint8_t> jpeg) {
    return find_jpeg_segment(jpeg, [](const JpegSegment& segment) {
               return segment.marker == kCommentMarker &&
                      std::string_view(reinterpret_cast<const char*>(segment.payload.data()), segment.payload.size()) ==
                          kCheckerboardComment;
           })
        .has_value();
}

}  // namespace qm::media
