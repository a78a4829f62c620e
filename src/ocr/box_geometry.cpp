/*
 * Fits the smallest rotated rectangle around a set of points, orders its corners, and shifts or
 * scales such quads. min_area_box widens its points to double, min_area_rect reduces them to a
 * convex hull and tries each hull edge as a side, and order_corners arranges the result once it is
 * back in float.
 */
#include "ocr/box_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm::ocr {
namespace {

// Positive when o, a, b turn from the x axis towards the y axis: (0,0), (1,0), (0,1) gives 1. Zero
// means the three are collinear.
double cross(const PointD& o, const PointD& a, const PointD& b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Andrew's monotone chain; the ring is counter-clockwise without the closing point repeated.
std::vector<PointD> convex_hull(std::span<const PointD> pts) {
    std::vector<PointD> p(pts.begin(), pts.end());
    // Sorting by both coordinates also puts duplicates side by side, which std::unique needs.
    std::sort(p.begin(), p.end(), [](const PointD& a, const PointD& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    p.erase(std::unique(p.begin(), p.end(), [](const PointD& a, const PointD& b) { return a.x == b.x && a.y == b.y; }),
            p.end());
    if (p.size() < 3) return p;
    std::vector<PointD> hull(2 * p.size());
    std::size_t k = 0;
    for (const auto& pt : p) {
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], pt) <= 0) --k;
        // The lower chain. Popping on zero drops collinear points too: of (0,0), (1,0), (2,0) the
        // middle one goes.
        hull[k++] = pt;
    }
    // The upper chain walks back from the second-last point; t keeps it from popping the finished
    // lower chain.
    for (std::size_t i = p.size() - 1, t = k + 1; i-- > 0;) {
        while (k >= t && cross(hull[k - 2], hull[k - 1], p[i]) <= 0) --k;
        hull[k++] = p[i];
    }
    // The walk back ends on the starting point, so the last entry repeats the first and is cut.
    hull.resize(k - 1);
    return hull;
}

}  // namespace

float distance(PointF a, PointF b) { return std::hypot(a.x - b.x, a.y - b.y); }

Quad order_corners(Quad p) {
    std::stable_sort(p.begin(), p.end(), [](const PointF& a, const PointF& b) {
        // IEEE total order on x: a NaN sorts after every number instead of breaking the sort.
        const bool an = std::isnan(a.x), bn = std::isnan(b.x);
        // Two NaNs compare as equal, so the stable sort keeps their input order.
        if (an || bn) return !an && bn;
        return a.x < b.x;
    });
    Quad out;
    // For (1,5), (2,0), (9,1), (10,6) the left pair gives corner 0 = (2,0) and corner 3 = (1,5).
    // Equal heights take the else branch.
    if (p[1].y > p[0].y) {
        out[0] = p[0];
        out[3] = p[1];
    } else {
        out[0] = p[1];
        out[3] = p[0];
    }
    if (p[3].y > p[2].y) {
        out[1] = p[2];
        out[2] = p[3];
    } else {
        out[1] = p[3];
        out[2] = p[2];
    }
    return out;
}

bool min_area_rect(std::span<const PointD> points, std::array<PointD, 4>& corners) {
    if (points.size() < 3) return false;
    const auto hull = convex_hull(points);
    // One hull point means that all the points coincide, so there is no edge to align with.
    if (hull.size() < 2) return false;
    const PointD ref = hull[0];
    double best = std::numeric_limits<double>::infinity();
    bool found = false;
    for (std::size_t i = 0; i < hull.size(); ++i) {
        const PointD& a = hull[i];
        // Wraps to close the ring; a two-point hull gives its segment in both directions, each
        // with area zero.
        const PointD& b = hull[(i + 1) % hull.size()];
        const double len = std::hypot(b.x - a.x, b.y - a.y);
        if (len == 0) continue;
        const PointD e{(b.x - a.x) / len, (b.y - a.y) / len};
        const PointD n{-e.y, e.x};
        // Zero is a valid start for all four, since hull[0] is the reference and projects to zero.
        double emin = 0, emax = 0, nmin = 0, nmax = 0;
        for (const auto& p : hull) {
            const double dx = p.x - ref.x, dy = p.y - ref.y;
            const double pe = dx * e.x + dy * e.y, pn = dx * n.x + dy * n.y;
            emin = std::min(emin, pe);
            emax = std::max(emax, pe);
            nmin = std::min(nmin, pn);
            nmax = std::max(nmax, pn);
        }
        const double area = (emax - emin) * (nmax - nmin);
        // Strictly less, so the first edge wins a tie and a NaN area is never chosen.
        if (area < best) {
            best = area;
            found = true;
            auto at = [&](double u, double v) { return PointD{ref.x + u * e.x + v * n.x, ref.y + u * e.y + v * n.y}; };
            corners = {at(emin, nmin), at(emax, nmin), at(emax, nmax), at(emin, nmax)};
        }
    }
    return found;
}

MinAreaBox min_area_box(std::span<const PointF> points) {
    MinAreaBox out;
    if (points.size() < 3) return out;
    std::vector<PointD> pd;
    pd.reserve(points.size());
    for (const auto& p : points) pd.push_back({p.x, p.y});
    std::array<PointD, 4> rect;
    if (!min_area_rect(pd, rect)) return out;
    Quad q;
    for (std::size_t i = 0; i < 4; ++i) q[i] = {static_cast<float>(rect[i].x), static_cast<float>(rect[i].y)};
    out.corners = order_corners(q);
    const float a = distance(out.corners[0], out.corners[1]);
    const float b = distance(out.corners[1], out.corners[2]);
    // std::min with a NaN depends on argument order, so the other side is used instead.
    out.short_side = std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b);
    return out;
}

Quad shift_box(const Quad& q, std::uint64_t dx, std::uint64_t dy) {
    Quad out = q;
    for (auto& p : out) {
        // Subtracts the offset: x 50 with dx 30 becomes 20. Results may be negative; scale_box
        // does the clamping.
        p.x -= static_cast<float>(dx);
        p.y -= static_cast<float>(dy);
    }
    return out;
}

Quad scale_box(const Quad& q, float fx, float fy, std::uint32_t width, std::uint32_t height) {
    // Guards the unsigned subtraction, which would wrap to 4294967295 for a width of zero.
    const float wmax = width > 0 ? static_cast<float>(width - 1) : 0.f;
    const float hmax = height > 0 ? static_cast<float>(height - 1) : 0.f;
    Quad out;
    for (std::size_t i = 0; i < 4; ++i) {
        // With fx 2 and width 200, x 150 becomes 300 and is clamped to 199.
        out[i].x = std::clamp(std::round(q[i].x * fx), 0.f, wmax);
        out[i].y = std::clamp(std::round(q[i].y * fy), 0.f, hmax);
    }
    return out;
}

}  // namespace qm::ocr
