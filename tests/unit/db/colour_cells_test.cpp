#include "db/colour_cells.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "unit/db/db_fixture.hpp"

using namespace qm::db;

namespace {

// The cell of a colour as the grid defines it: 2r - g - b in steps of 32, g - b in steps of 16,
// r + g + b in steps of 48, each clamped into its boxes.
int cell_of(int r, int g, int b) {
    const auto box = [](int v, int offset, int most, int step) { return std::clamp(v + offset, 0, most) / step; };
    return box(2 * r - g - b, 510, 1023, 32) * 512 + box(g - b, 255, 511, 16) * 16 + box(r + g + b, 0, 767, 48);
}

struct Reach {
    ColourReach reach;
    double w2;
};
Reach reach_of(int r, int g, int b, double tolerance) {
    const double a = r - (g + b) / 2.0, bb = 0.8660254037844386 * (g - b), chroma = std::sqrt(a * a + bb * bb);
    const double w = 0.5 + 0.5 * std::max(0.0, 1.0 - chroma / 60.0);
    return {{a, bb, (r + g + b) / 3.0, w, tolerance}, w * w};
}

// d² <= t² + 1e-9 in the filter's own terms, as its SQL measures a colour row.
bool measured_within(const Reach& q, int r, int g, int b) {
    const double l = (r + g + b) / 3.0 - q.reach.lightness, a = (2 * r - g - b) / 2.0 - q.reach.a,
                 bb = 0.8660254037844386 * (g - b) - q.reach.b;
    return q.w2 * l * l + a * a + bb * bb <= q.reach.tolerance * q.reach.tolerance + 1e-9;
}

}  // namespace

// Every colour the distance takes lies in a cell of the runs, and every colour of a cell within
// the tolerance is taken: the swatches, greys, the edges of the cube, tolerances of 0, negative
// and beyond every axis, over a grid of colours and the query's own neighbours.
TEST(ColourCells, TheRunsHoldEveryMatchAndTheCellsWithinHoldNothingElse) {
    struct Case { int r, g, b; double tolerance; const char* why; };
    const Case cases[] = {
        {231, 76, 60, 100, "red"},        {52, 152, 219, 100, "blue"},     {241, 196, 15, 100, "yellow"},
        {149, 165, 166, 55, "gray"},      {236, 240, 241, 55, "white"},    {44, 62, 80, 55, "black"},
        {0, 0, 0, 30, "pure black"},      {255, 255, 255, 30, "pure white"}, {128, 128, 128, 15, "mid grey"},
        {100, 100, 100, 0, "0: the colour itself"}, {135, 135, 135, -15, "a negative tolerance counts as its size"},
        {255, 0, 0, 300, "beyond every axis's end"}, {0, 255, 255, 3.5, "a tiny reach at a corner"},
    };
    std::vector<std::array<int, 3>> colours;
    for (int r = 0; r <= 255; r += 9)
        for (int g = 0; g <= 255; g += 9)
            for (int b = 0; b <= 255; b += 9) colours.push_back({r, g, b});
    for (const Case& c : cases) {
        for (int dr = -4; dr <= 4; ++dr)
            for (int dg = -4; dg <= 4; ++dg)
                for (int db = -4; db <= 4; ++db)
                    colours.push_back({std::clamp(c.r + dr, 0, 255), std::clamp(c.g + dg, 0, 255), std::clamp(c.b + db, 0, 255)});
    }
    for (const Case& c : cases) {
        const Reach q = reach_of(c.r, c.g, c.b, c.tolerance);
        const ColourCellRuns runs = colour_cell_ranges(q.reach);
        const auto parsed = nlohmann::json::parse(runs.json);
        ASSERT_TRUE(parsed.is_array()) << c.why;
        std::vector<std::pair<int, bool>> cells;  // cell, within
        for (std::size_t i = 0; i < parsed.size(); ++i)
            for (int cell = parsed[i][0].get<int>(); cell <= parsed[i][1].get<int>(); ++cell)
                cells.emplace_back(cell, static_cast<std::int64_t>(i) < runs.within);
        std::ranges::sort(cells);
        for (std::size_t i = 1; i < cells.size(); ++i) ASSERT_NE(cells[i - 1].first, cells[i].first) << "runs overlap: " << c.why;
        std::size_t matches = 0, unmeasured = 0;
        for (const auto& [r, g, b] : colours) {
            const bool within = measured_within(q, r, g, b);
            const auto found = std::ranges::lower_bound(cells, std::pair{cell_of(r, g, b), false});
            const bool listed = found != cells.end() && found->first == cell_of(r, g, b);
            matches += within;
            if (within) EXPECT_TRUE(listed) << c.why << ": " << r << "," << g << "," << b << " matches outside the runs";
            if (listed && found->second) {
                ++unmeasured;
                EXPECT_TRUE(within) << c.why << ": " << r << "," << g << "," << b << " taken unmeasured";
            }
        }
        EXPECT_GT(matches, 0u) << c.why;
        if (c.tolerance >= 100) EXPECT_GT(unmeasured * 2, matches) << "most of a wide swatch's matches go unmeasured: " << c.why;
    }
}

TEST(ColourCells, AToleranceThatIsNoNumberMeasuresEveryCell) {
    const ColourCellRuns runs = colour_cell_ranges({0, 0, 0, 1, std::nan("")});
    EXPECT_EQ(runs.within, 0);
    EXPECT_EQ(runs.json, "[[0,16383]]") << "every cell on the edge: the distance says no to each row";
}

// The triggers file a colour row in its cell however it is written: inserted, upserted, its colour
// changed, its path changed, out-of-range values clamped into the outer cells.
TEST_F(DbTest, AColourRowIsFiledInItsCellHoweverItIsWritten) {
    exec(R"(INSERT INTO photo_colors (path, r, g, b) VALUES
        ('/black', 0, 0, 0), ('/white', 255, 255, 255), ('/red', 255, 0, 0), ('/cyan', 0, 255, 255),
        ('/odd', 231, 76, 60), ('/wild', 900, -40, 3))");
    EXPECT_EQ(scalar("SELECT group_concat(cell, ',') FROM (SELECT cell FROM photo_colors ORDER BY path)"),
              fmt::format("{},{},{},{},{},{}", cell_of(0, 0, 0), cell_of(0, 255, 255), cell_of(231, 76, 60),
                          cell_of(255, 0, 0), cell_of(255, 255, 255), cell_of(900, -40, 3)));
    exec("INSERT INTO photo_colors (path, r, g, b) VALUES ('/odd', 10, 200, 30) ON CONFLICT(path) DO UPDATE SET r = 10, g = 200, b = 30");
    EXPECT_EQ(scalar("SELECT cell FROM photo_colors WHERE path = '/odd'"), std::to_string(cell_of(10, 200, 30)));
    exec("UPDATE photo_colors SET b = 250 WHERE path = '/red'");
    EXPECT_EQ(scalar("SELECT cell FROM photo_colors WHERE path = '/red'"), std::to_string(cell_of(255, 0, 250)));
    exec("UPDATE photo_colors SET path = '/red-moved' WHERE path = '/red'");
    EXPECT_EQ(scalar("SELECT cell FROM photo_colors WHERE path = '/red-moved'"), std::to_string(cell_of(255, 0, 250)));
}
