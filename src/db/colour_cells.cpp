#include "db/colour_cells.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace qm::db {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// One axis of the grid: `cells` boxes of `step` whole steps from `first`, each step `unit` long in
// the chroma space; the first box is open below and the last above (the triggers clamp into them).
struct Axis {
    int cells;
    double first, step, unit;
};
constexpr Axis kA{32, -510, 32, 0.5};                 // 2a = 2r - g - b
constexpr Axis kB{32, -255, 16, 0.8660254037844386};  // b / (√3/2) = g - b
constexpr Axis kL{16, 0, 48, 1.0 / 3.0};              // 3L = r + g + b
constexpr int kBStride = kL.cells, kAStride = kB.cells * kL.cells;

// The nearest and farthest squared distance along one axis from `centre` to box `i`.
struct Span {
    double nearest, farthest;
};
Span span(const Axis& axis, int i, double centre) {
    const double lo = i == 0 ? -kInf : (axis.first + i * axis.step) * axis.unit;
    const double hi = i == axis.cells - 1 ? kInf : (axis.first + (i + 1) * axis.step) * axis.unit;
    const double near = centre < lo ? lo - centre : centre > hi ? centre - hi : 0.0;
    const double far = std::max(std::abs(centre - lo), std::abs(hi - centre));
    return {near * near, far * far};
}

struct Runs {
    std::vector<std::pair<int, int>> within, edge;
    static void add(std::vector<std::pair<int, int>>& runs, int cell) {
        if (!runs.empty() && runs.back().second == cell - 1) runs.back().second = cell;
        else runs.emplace_back(cell, cell);
    }
};

}  // namespace

ColourCellRuns colour_cell_ranges(const ColourReach& reach) {
    const double limit = reach.tolerance * reach.tolerance;
    // The measured test is d² <= limit + 1e-9; the margins keep its rounding on one side.
    const double margin = limit * 1e-12 + 1e-6;
    const double w2 = reach.weight * reach.weight;
    Runs runs;
    for (int ia = 0; ia < kA.cells; ++ia) {
        const Span sa = span(kA, ia, reach.a);
        if (sa.nearest > limit + margin) continue;
        for (int ib = 0; ib < kB.cells; ++ib) {
            const Span sb = span(kB, ib, reach.b);
            if (sa.nearest + sb.nearest > limit + margin) continue;
            for (int il = 0; il < kL.cells; ++il) {
                const Span sl = span(kL, il, reach.lightness);
                if (sa.nearest + sb.nearest + w2 * sl.nearest > limit + margin) continue;
                const int cell = ia * kAStride + ib * kBStride + il;
                const bool within = sa.farthest + sb.farthest + w2 * sl.farthest <= limit - margin;
                Runs::add(within ? runs.within : runs.edge, cell);
            }
        }
    }
    ColourCellRuns out;
    out.within = static_cast<std::int64_t>(runs.within.size());
    out.json = "[";
    for (const auto* list : {&runs.within, &runs.edge})
        for (const auto& [first, last] : *list)
            out.json += fmt::format("{}[{},{}]", out.json.size() > 1 ? "," : "", first, last);
    out.json += "]";
    return out;
}

}  // namespace qm::db
