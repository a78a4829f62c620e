#include "media/decode/checkerboard.hpp"

#include <algorithm>
#include <array>
#include <cassert>

#include "media/decode/blur.hpp"
#include "media/decode/jpeg_segments.hpp"

namespace qm::media {

namespace {

constexpr std::uint8_t kCommentMarker = 0xFE;
using Squares = std::array<std::array<int, 3>, 2>;
// The UI's two boards, the lighter square first: a board starts with one at the top-left
// corner, as the UI's does.
constexpr Squares kLightSquares{{{245, 245, 244}, {214, 211, 209}}};
constexpr Squares kDarkSquares{{{58, 58, 66}, {38, 38, 44}}};
// Half way between the two boards' mean lumas (about 229 and 49).
constexpr double kLightContentFrom = 139;
constexpr std::uint32_t kSquaresAlong = 25;
constexpr std::uint32_t kMinSquare = 8;
constexpr std::uint32_t kMaxSquare = 32;

}  // namespace

std::uint32_t checkerboard_square(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t longer = std::max(width, height);
    return std::clamp((longer + kSquaresAlong / 2) / kSquaresAlong, kMinSquare, kMaxSquare);
}

Checkerboard checkerboard_behind(const DecodedRgb& image) {
    const std::size_t n = std::size_t{image.width} * image.height;
    if (image.alpha.size() != n || image.pixels.size() != n * 3) return Checkerboard::light;
    // The content's own luma weighted by its alpha, from the colours over white: a·c is the
    // colour over white less (255 − a)·255, in units of 255.
    const std::vector<std::uint8_t> luma = rec709_luma(image.pixels, n);
    double shown = 0, weight = 0;
    for (std::size_t i = 0; i < n; ++i) {
        shown += int{luma[i]} - (255 - int{image.alpha[i]});
        weight += image.alpha[i] / 255.0;
    }
    if (weight < 1) return Checkerboard::light;
    return shown / weight >= kLightContentFrom ? Checkerboard::dark : Checkerboard::light;
}

std::vector<std::uint8_t> onto_checkerboard(const DecodedRgb& image) {
    if (image.alpha.empty()) return image.pixels;
    const std::size_t n = std::size_t{image.width} * image.height;
    assert(image.alpha.size() == n && image.pixels.size() == n * 3);
    const Squares& squares = checkerboard_behind(image) == Checkerboard::dark ? kDarkSquares : kLightSquares;
    const std::uint32_t side = checkerboard_square(image.width, image.height);
    std::vector<std::uint8_t> out(image.pixels.size());
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::size_t i = std::size_t{y} * image.width + x;
            const auto& square = squares[((x / side) + (y / side)) & 1U];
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
