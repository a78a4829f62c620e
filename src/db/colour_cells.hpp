// colour_cells: the grid the colour rows are filed in. A row's cell (photo_colors.cell, kept by
// triggers from r, g and b) is a box of its chroma point's whole steps (2a, b / (√3/2), 3L: 32 x 32
// x 16 boxes, the outermost open to their side), indexed with the row's date, photo id and colour.
// colour_cell_ranges says which cells a colour's tolerance reaches: those wholly within it, whose
// rows all match unmeasured, and those on its edge, whose rows are measured. Pure; no database.
#pragma once

#include <cstdint>
#include <string>

namespace qm::db {

// A colour's point, the weight its lightness counts with, and the tolerance (its size counts).
struct ColourReach {
    double a = 0, b = 0, lightness = 0, weight = 1, tolerance = 0;
};

// The cells as a JSON array of [first, last] runs of cell numbers: the runs wholly within the
// tolerance first (`within` of them), then the runs on its edge. A cell beyond the tolerance is
// in no run. Rounding never moves a cell across: a cell within is within by a margin, one left
// out is beyond by one; every other cell is on the edge, its rows measured.
struct ColourCellRuns {
    std::string json;
    std::int64_t within = 0;
};
ColourCellRuns colour_cell_ranges(const ColourReach& reach);

}  // namespace qm::db
