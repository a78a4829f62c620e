#include "service/albums/smart_album_colours.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "db/colour_cells.hpp"

namespace qm::service {
namespace {

using db::SqlCondition;

// A colour's place where hue counts: its chroma plane (a from red to cyan, b from blue to
// green, the hexagon of the colour wheel flattened) and its lightness. Distances in RGB put a
// saturated blue (32,48,208) 106 away from the Blue swatch (52,152,219) while a grey stood
// nearer; here hue and saturation count fully and lightness half, so the photos a person calls
// blue are the swatch's, whatever their shade, and greys are not. A colour without hue (a grey,
// black, white) is told from the others by its lightness alone, which then counts fully.
struct ChromaPoint {
    double a, b, chroma, lightness;
};
ChromaPoint chroma_point(double r, double g, double b) {
    const double x = r - (g + b) / 2.0, y = 0.8660254037844386 * (g - b);
    return {x, y, std::sqrt(x * x + y * y), (r + g + b) / 3.0};
}

// d² = (w ΔL)² + Δa² + Δb² (the chroma distance ΔC² + ΔH² without its roots), w from 1 (no
// chroma) down to ½ (chroma 60 and more); within the tolerance (squared, so a negative one counts
// as its size). The photo's point is read in the whole steps its cell is cut from (2a, b / (√3/2),
// 3L), from the colour the cell index holds; the condition's is bound.
constexpr db::SqlFragment kColourDistance(
    "? * ((c.r + c.g + c.b) / 3.0 - ?) * ((c.r + c.g + c.b) / 3.0 - ?) + "
    "((2 * c.r - c.g - c.b) / 2.0 - ?) * ((2 * c.r - c.g - c.b) / 2.0 - ?) + "
    "(0.8660254037844386 * (c.g - c.b) - ?) * (0.8660254037844386 * (c.g - c.b) - ?) <= ? * ? + 1e-9");

double lightness_weight(const ChromaPoint& p) { return 0.5 + 0.5 * std::max(0.0, 1.0 - p.chroma / 60.0); }

void append_colour_distance(SqlCondition& condition, std::vector<core::SqlValue>& v, const ColorCondition& k) {
    const ChromaPoint p = chroma_point(k.r, k.g, k.b);
    const double w = lightness_weight(p);
    condition.append(kColourDistance);
    for (double x : {w * w, p.lightness, p.lightness, p.a, p.a, p.b, p.b}) v.emplace_back(x);
    v.emplace_back(k.tolerance);
    v.emplace_back(k.tolerance);
}

// The colour rows (c) of the cells the tolerance reaches (db/colour_cells), from the runs of cell
// numbers in j (json_each, bound just before): a cell wholly within the tolerance takes its rows
// unmeasured (its runs come first, up to the bound count), a cell on its edge only those the
// distance takes. Every column read is in idx_photo_colors_cell.
void append_colour_cells_test(SqlCondition& condition, std::vector<core::SqlValue>& v, const ColorCondition& k) {
    const ChromaPoint p = chroma_point(k.r, k.g, k.b);
    const db::ColourCellRuns runs = db::colour_cell_ranges({p.a, p.b, p.lightness, lightness_weight(p), k.tolerance});
    v.emplace_back(runs.json);
    condition.append("c.cell BETWEEN j.value ->> 0 AND j.value ->> 1 AND (j.key < ? OR ");
    v.emplace_back(runs.within);
    append_colour_distance(condition, v, k);
    condition.append(")");
}

// A rule of colour conditions alone, over the colour rows only: each row of a photo holds the
// photo's id and date (schema step 28), and a photo has one colour row, so its conditions joined
// by AND test the same row (the first condition's cells find it, the others measure it) and joined
// by OR are the union of their rows. Every column read is in idx_photo_colors_cell: the listing
// and the count read runs of it and no table row.
constexpr db::SqlFragment kColourRows(
    "SELECT c.datetime, c.photo_id FROM json_each(?) j, photo_colors c WHERE c.photo_id IS NOT NULL AND ");

}  // namespace

// `by_path`: the photos of the colour rows the cells and the distance take, found by the
// photo ids those rows carry (a rowid each: at a million photos, the Red swatch and a rating,
// 0.95 -> 0.21 s against finding them by path); else a test made for each photo, which reads its
// one colour row by path.
void append_colour_test(SqlCondition& condition, std::vector<core::SqlValue>& v, const ColorCondition& k,
                        bool by_path) {
    if (by_path) {
        condition.append("photos.id IN (SELECT c.photo_id FROM json_each(?) j, photo_colors c WHERE ");
        append_colour_cells_test(condition, v, k);
    } else {
        condition.append("EXISTS (SELECT 1 FROM photo_colors c WHERE c.path = photos.path AND ");
        append_colour_distance(condition, v, k);
    }
    condition.append(")");
}

bool colours_alone(const SmartAlbumRule& rule) {
    return !rule.conditions.empty() && std::ranges::all_of(rule.conditions, [](const RuleCondition& c) {
               return std::holds_alternative<ColorCondition>(c);
           });
}

RuleSql colour_rows_sql(const SmartAlbumRule& rule) {
    RuleSql out;
    SqlCondition sql(kColourRows);
    bool first = true;
    for (const RuleCondition& c : rule.conditions) {
        const auto& colour = std::get<ColorCondition>(c);
        if (!first && rule.match_all) {
            sql.append(" AND ");
            append_colour_distance(sql, out.values, colour);
            continue;
        }
        if (!first) sql.append(" UNION ").append(kColourRows);
        first = false;
        append_colour_cells_test(sql, out.values, colour);
    }
    out.condition = std::move(sql);
    return out;
}

}  // namespace qm::service
