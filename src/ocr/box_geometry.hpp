// box_geometry: the planar geometry of text boxes: the corner order every box is kept in
// (top-left, top-right, bottom-right, bottom-left with y pointing down), the minimum-area
// rotated rectangle around a point set (convex hull and rotating calipers), and moving and
// scaling corners into a photo. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace qm::ocr {

struct PointF {
    float x = 0;
    float y = 0;
    bool operator==(const PointF&) const = default;
};
struct PointD {
    double x = 0;
    double y = 0;
};

using Quad = std::array<PointF, 4>;

// Stable sort by x; of the two left points the upper is corner 0, the lower corner 3; of the
// two right points the upper is corner 1, the lower corner 2.
Quad order_corners(Quad points);

struct MinAreaBox {
    Quad corners{};         // in order_corners order
    float short_side = 0;   // min(|c0 - c1|, |c1 - c2|)
};
// Fewer than three points, or no edge of non-zero length: all zeros.
MinAreaBox min_area_box(std::span<const PointF> points);
// The same fit on 64-bit points, corners not yet ordered; false when there is none.
bool min_area_rect(std::span<const PointD> points, std::array<PointD, 4>& corners);

Quad shift_box(const Quad& q, std::uint64_t dx, std::uint64_t dy);
// Rounds (halves away from zero) and clamps into the photo's 0..w-1 × 0..h-1.
Quad scale_box(const Quad& q, float fx, float fy, std::uint32_t width, std::uint32_t height);

float distance(PointF a, PointF b);

}  // namespace qm::ocr
