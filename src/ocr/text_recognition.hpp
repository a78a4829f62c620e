// text_recognition: from a detected quadrilateral to the recognition model's input, and from
// the model's output to text. crop_text_region straightens the quadrilateral with a
// perspective warp, turns tall crops upright, resizes to the model's height and normalises;
// ctc_decode reads the per-step class scores greedily (blank = class 0, class k = key k − 1).
// Pure functions, safe from any thread; the model run is the engine's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/decode/image_decoder.hpp"
#include "ocr/box_geometry.hpp"
#include "ocr/ocr_error.hpp"

namespace qm::ocr {

struct CropTensor {
    std::vector<float> data;  // [3, height, width], channel-major
    std::uint32_t width = 0;
};

// Errors: degenerate ("degenerate text region bbox") for a non-finite, tiny (area < 10) or
// near-collinear quadrilateral; projection ("Failed to create projection") when no transform
// maps it onto a rectangle.
OcrResult<CropTensor> crop_text_region(const media::DecodedRgb& photo, const Quad& quad, std::uint32_t height,
                                       std::optional<std::uint32_t> fixed_width);

// The projective transform taking `from[i]` to `to[i]`, as the 3×3 matrix row-major (h33 = 1);
// none when the corners admit none (a near-zero pivot).
std::optional<std::array<double, 9>> solve_perspective(const std::array<PointD, 4>& from,
                                                        const std::array<PointD, 4>& to);

struct DecodedLine {
    std::string text;
    float score = 0;
};

// `steps` rows of `classes` scores. When the model has two classes more than the keys, the last
// is the space PP-OCR appends to its dictionary: it decodes as " " (`space_is_last`).
DecodedLine ctc_decode(std::span<const float> scores, std::size_t steps, std::size_t classes,
                       std::span<const std::string> keys, bool space_is_last = false);

}  // namespace qm::ocr
