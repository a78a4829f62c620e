// text_detection: the detection stage. A photo becomes the DB model's input (at most 960 px on
// the long side, padded to multiples of 32, normalised per channel); the model's probability
// map becomes text boxes: binarised at 0.3, borders traced in raster order, each fitted with a
// minimum-area rectangle, scored against the map, expanded by the unclip offset (area ×
// 2 / perimeter, round joins) and mapped back to photo pixels. The model run itself is the
// engine's (paddle_ocr_engine); everything here is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "media/decode/image_decoder.hpp"
#include "ocr/box_geometry.hpp"
#include "ocr/ocr_error.hpp"

namespace qm::ocr {

struct TextBox {
    Quad corners{};  // photo pixels, in order_corners order
    float score = 0;  // mean map probability inside the box before expansion
};

struct DetInput {
    std::vector<float> tensor;  // [1, 3, padded_height, padded_width], channel-major
    std::uint32_t padded_width = 0;
    std::uint32_t padded_height = 0;
    float scale = 1;  // resized = photo × scale (never above 1)
    std::uint32_t photo_width = 0;
    std::uint32_t photo_height = 0;
};

inline constexpr std::uint32_t kDetMaxSide = 960;
inline constexpr float kFullReadBoxThreshold = 0.6f;
inline constexpr float kPrescreenBoxThreshold = 0.05f;

// Error (preprocessing): a photo with a zero side, or one that resizes to a zero side.
OcrResult<DetInput> prepare_det_input(const media::DecodedRgb& photo);

struct PointI {
    int x = 0;
    int y = 0;
    bool operator==(const PointI&) const = default;
};
// Suzuki-Abe borders of the non-zero pixels, outer and hole borders alike, in the order the
// raster scan meets their first pixels.
std::vector<std::vector<PointI>> trace_borders(std::span<const std::uint8_t> bitmap, std::uint32_t width,
                                               std::uint32_t height);

// The mean map value inside the quadrilateral (its edges included); 0 when nothing is inside.
float box_score(std::span<const float> map, std::uint32_t width, std::uint32_t height, const Quad& box);

// The whole post-processing of one probability map (map_height × map_width, row-major).
std::vector<TextBox> boxes_from_map(std::span<const float> map, std::uint32_t map_width, std::uint32_t map_height,
                                    const DetInput& input, float box_threshold);

}  // namespace qm::ocr
