/*
 * Turns JSON text embedded in the program into typed place tables on first use. Each accessor runs
 * a loader on its embedded text inside a `OnceCell`, and later calls return the same vector. The
 * loaders parse through `parse_text`, skip unusable entries and give an empty table for a broken
 * document. Districts are read leniently, losing single points or rings, while one bad part costs
 * a boundary its whole feature. The polygons of both get their boxes from `boxed_polygon`. The
 * loaders keep no state and accept any text.
 */
#include "core/places/place_tables.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/log/logger.hpp"
#include "core/once_cell.hpp"

// Symbols of the assembler file that embeds the generated tables (place_tables_data.S).
extern "C" {
// The symbols only mark addresses: a table's length is its end minus its begin, so no terminating
// NUL is needed.
extern const char qm_place_districts_begin[], qm_place_districts_end[];
extern const char qm_place_cities_begin[], qm_place_cities_end[];
extern const char qm_place_provinces_begin[], qm_place_provinces_end[];
extern const char qm_place_countries_begin[], qm_place_countries_end[];
}

namespace qm::core {
namespace {

using nlohmann::json;

constexpr std::string_view kDistrictsLog = "quillmere_lib::ml::geo_districts";
constexpr std::string_view kReverseLog = "quillmere_lib::ml::geo_reverse";

// Parses without throwing past this module; the parser's message comes back on failure.
bool parse_text(std::string_view text, json& out, std::string& error) {
    try {
        out = json::parse(text.begin(), text.end());
        return true;
    } catch (const json::exception& e) {
        error = e.what();
        return false;
    }
}

// A missing, null or non-string member all read as "", so callers test for emptiness alone and
// `get` cannot throw a type error.
std::string text_or_empty(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double number_or_zero(const json& v) { return v.is_number() ? v.get<double>() : 0.0; }

// The array and size checks must come before the indexing. Extra members are allowed and ignored:
// [116.4, 39.9, 50] is read as longitude 116.4, latitude 39.9.
bool is_point(const json& p) { return p.is_array() && p.size() >= 2 && p[0].is_number() && p[1].is_number(); }

// A district ring: unusable points are dropped, the rest of the ring stays.
Ring lenient_ring(const json& ring) {
    Ring out;
    if (!ring.is_array()) return out;
    for (const auto& p : ring) {
        if (is_point(p)) {
            out.emplace_back(p[0].get<double>(), p[1].get<double>());
        }
    }
    return out;
}

// A boundary polygon: any unusable part rejects it whole.
bool strict_polygon(const json& poly, std::vector<Ring>& out) {
    // On failure `out` may already hold earlier rings, so the caller must discard it. An empty
    // array passes and yields no rings.
    if (!poly.is_array()) return false;
    for (const auto& ring : poly) {
        if (!ring.is_array()) return false;
        Ring r;
        r.reserve(ring.size());
        for (const auto& p : ring) {
            if (!is_point(p)) return false;
            r.emplace_back(p[0].get<double>(), p[1].get<double>());
        }
        out.push_back(std::move(r));
    }
    return true;
}

Polygon boxed_polygon(std::vector<Ring> rings) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The box starts inverted so that the first point sets all four sides: (1, 5) and then (3, 2)
    // give {1, 2, 3, 5}. Without points it stays inverted and changes nothing when merged into
    // another box.
    Polygon out{std::move(rings), {inf, inf, -inf, -inf}};
    for (const auto& ring : out.rings) {
        for (const auto& [lon, lat] : ring) {
            out.bbox[0] = std::min(out.bbox[0], lon);
            out.bbox[1] = std::min(out.bbox[1], lat);
            out.bbox[2] = std::max(out.bbox[2], lon);
            out.bbox[3] = std::max(out.bbox[3], lat);
        }
    }
    return out;
}

// One element of a district's "r": a bare ring, or an outline followed by its holes.
std::vector<Ring> lenient_polygon(const json& element) {
    if (!element.is_array() || element.empty()) return {};
    // Nesting depth tells the two forms apart. In [[1,2],[3,4],[5,6]] the first item of the first
    // item is a number, so it is a bare ring; in [[[1,2],[3,4],[5,6]]] it is an array, so the
    // first item is the outline. The empty check guards the second index.
    const bool bare_ring = !element[0].is_array() || element[0].empty() || !element[0][0].is_array();
    Ring outline = lenient_ring(bare_ring ? element : element[0]);
    // Counted after unusable points were dropped, so a ring of four points with two bad ones fails
    // here.
    if (outline.size() < 3) return {};  // without its outline the holes mean nothing
    std::vector<Ring> out{std::move(outline)};
    // Holes start at index 1. A bare ring skips the loop, since its further items are points of
    // the same ring; a hole with under three usable points is dropped without losing the outline.
    for (std::size_t i = 1; !bare_ring && i < element.size(); ++i) {
        if (Ring hole = lenient_ring(element[i]); hole.size() >= 3) out.push_back(std::move(hole));
    }
    return out;
}

std::string_view span_text(const char* begin, const char* end) {
    return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

std::vector<DistrictEntry> load_china_districts(std::string_view text) {
    json doc;
    std::string error;
    if (!parse_text(text, doc, error)) {
        log::warn(kDistrictsLog, "[geo_districts] 解析 china-districts.json 失败: {}", error);
        return {};
    }
    auto list = doc.is_object() ? doc.find("districts") : doc.end();
    // `list` may be dereferenced only after the first two tests. Both [] and {} end here with a
    // warning and an empty table.
    if (!doc.is_object() || list == doc.end() || !list->is_array()) {
        log::warn(kDistrictsLog, "[geo_districts] china-districts.json 缺少 districts 字段");
        return {};
    }
    std::vector<DistrictEntry> out;
    out.reserve(list->size());
    for (const auto& e : *list) {
        if (!e.is_object()) continue;
        DistrictEntry d;
        d.name = text_or_empty(e, "n");
        // Name, box and at least one usable polygon are required; the remaining members fall back
        // to a default.
        if (d.name.empty()) continue;
        auto b = e.find("b");
        auto r = e.find("r");
        if (b == e.end() || !b->is_array() || b->size() < 4) continue;
        if (r == e.end() || !r->is_array()) continue;
        // The district's own box is taken from the file, not computed from its rings as the
        // polygons' boxes are. A corner that is not a number becomes 0, and values after the
        // fourth are ignored.
        for (std::size_t i = 0; i < 4; ++i) d.bbox[i] = number_or_zero((*b)[i]);
        for (const auto& element : *r) {
            if (auto rings = lenient_polygon(element); !rings.empty()) d.polygons.push_back(boxed_polygon(std::move(rings)));
        }
        if (d.polygons.empty()) continue;
        d.code = text_or_empty(e, "a");
        d.city = text_or_empty(e, "c");
        d.province = text_or_empty(e, "p");
        auto level = e.find("l");
        d.level = level != e.end() && level->is_string() ? level->get<std::string>() : "d";
        out.push_back(std::move(d));
    }
    // std::string compares as unsigned bytes, which is UTF-8 code point order.
    std::stable_sort(out.begin(), out.end(), [](const DistrictEntry& a, const DistrictEntry& b) {
        // Codes compare as text, so a prefix sorts first: "" before "1101" before "110101".
        // Entries equal in code and name keep their file order, because the sort is stable.
        if (a.code != b.code) return a.code < b.code;
        return a.name < b.name;
    });
    return out;
}

std::vector<CityPoint> load_cities(std::string_view text) {
    json doc;
    std::string error;
    if (!parse_text(text, doc, error)) {
        log::warn(kReverseLog, "[geo_reverse] 解析 cities.json 失败: {}", error);
        return {};
    }
    std::vector<CityPoint> out;
    // Valid JSON that is not an array gives an empty table without a warning; only a parse failure
    // is logged.
    if (!doc.is_array()) return out;
    for (const auto& c : doc) {
        if (!c.is_object()) continue;
        auto name = c.find("name");
        auto lat = c.find("lat");
        auto lon = c.find("lon");
        auto country = c.find("country");
        // Each end test precedes the dereference of its iterator. Only entries whose country is
        // exactly "CN" are kept, which is why the country is not stored.
        if (name == c.end() || !name->is_string() || lat == c.end() || !lat->is_number() || lon == c.end() ||
            !lon->is_number() || country == c.end() || !country->is_string() || *country != "CN") {
            continue;
        }
        out.push_back({name->get<std::string>(), lat->get<double>(), lon->get<double>()});
    }
    return out;
}

std::vector<BoundaryFeature> load_geojson_boundaries(std::string_view text, std::string_view name_key,
                                                     std::string_view fallback_key) {
    json doc;
    std::string error;
    if (!parse_text(text, doc, error)) {
        log::warn(kReverseLog, "[geo_reverse] 解析 GeoJSON 失败: {}", error);
        return {};
    }
    std::vector<BoundaryFeature> out;
    if (!doc.is_object()) return out;
    auto features = doc.find("features");
    if (features == doc.end() || !features->is_array()) return out;
    for (const auto& f : *features) {
        if (!f.is_object()) continue;
        auto props = f.find("properties");
        if (props == f.end() || !props->is_object()) continue;
        std::string name;
        // The fallback applies when the first key is missing or not a string. An empty string
        // under the first key counts as found, so the feature is then skipped for lack of a name.
        if (auto n = props->find(name_key); n != props->end() && n->is_string()) name = n->get<std::string>();
        else if (auto m = props->find(fallback_key); m != props->end() && m->is_string()) name = m->get<std::string>();
        if (name.empty()) continue;
        auto geometry = f.find("geometry");
        if (geometry == f.end() || !geometry->is_object()) continue;
        auto type = geometry->find("type");
        auto coords = geometry->find("coordinates");
        if (type == geometry->end() || !type->is_string() || coords == geometry->end()) continue;
        BoundaryFeature feature;
        feature.name = std::move(name);
        bool usable = true;
        if (*type == "Polygon") {
            std::vector<Ring> poly;
            usable = strict_polygon(*coords, poly);
            // Added even when the polygon was rejected; the `usable` test below then drops the
            // whole feature.
            feature.polygons.push_back(boxed_polygon(std::move(poly)));
        } else if (*type == "MultiPolygon") {
            // An empty list is refused, so a feature kept from this branch has at least one
            // polygon.
            usable = coords->is_array() && !coords->empty();
            // The conditional yields a temporary copy of the coordinates, or an empty array when
            // they are unusable, and the range-for keeps it alive for the loop.
            for (const auto& p : usable ? *coords : json::array()) {
                std::vector<Ring> poly;
                if (!strict_polygon(p, poly)) {
                    usable = false;
                    break;
                }
                feature.polygons.push_back(boxed_polygon(std::move(poly)));
            }
        } else {
            // Other geometry types, such as Point or LineString, are skipped without a log line.
            continue;
        }
        if (!usable) continue;
        constexpr double inf = std::numeric_limits<double>::infinity();
        // The union of the polygon boxes, again from an inverted start: {1, 1, 2, 2} and {4, 0, 5,
        // 3} give {1, 0, 5, 3}.
        feature.bbox = {inf, inf, -inf, -inf};
        for (const auto& poly : feature.polygons) {
            feature.bbox[0] = std::min(feature.bbox[0], poly.bbox[0]);
            feature.bbox[1] = std::min(feature.bbox[1], poly.bbox[1]);
            feature.bbox[2] = std::max(feature.bbox[2], poly.bbox[2]);
            feature.bbox[3] = std::max(feature.bbox[3], poly.bbox[3]);
        }
        out.push_back(std::move(feature));
    }
    return out;
}

// These views point into the program's own data, so nothing is copied and they stay valid for the
// whole run.
std::string_view embedded_districts_text() { return span_text(qm_place_districts_begin, qm_place_districts_end); }
std::string_view embedded_cities_text() { return span_text(qm_place_cities_begin, qm_place_cities_end); }
std::string_view embedded_provinces_text() { return span_text(qm_place_provinces_begin, qm_place_provinces_end); }
std::string_view embedded_countries_text() { return span_text(qm_place_countries_begin, qm_place_countries_end); }

// Each table is parsed by its first user; users that arrive meanwhile wait for it. The loaders
// never fail, so a table that cannot be read is built empty and stays so.
const std::vector<DistrictEntry>& districts_index() {
    // The cell is allocated and never freed, so the returned reference outlives static destruction
    // at exit.
    static auto& cell = *new OnceCell<std::vector<DistrictEntry>>;
    return cell.get_or_init([] { return load_china_districts(embedded_districts_text()); });
}
const std::vector<CityPoint>& cities_index() {
    static auto& cell = *new OnceCell<std::vector<CityPoint>>;
    return cell.get_or_init([] { return load_cities(embedded_cities_text()); });
}
const std::vector<BoundaryFeature>& provinces_geojson() {
    static auto& cell = *new OnceCell<std::vector<BoundaryFeature>>;
    // Provinces prefer the "name_zh" property and use "name" where it is missing or not a string.
    return cell.get_or_init([] { return load_geojson_boundaries(embedded_provinces_text(), "name_zh", "name"); });
}
const std::vector<BoundaryFeature>& countries_geojson() {
    static auto& cell = *new OnceCell<std::vector<BoundaryFeature>>;
    // Both keys are the same here, so a country without a "name" string has no second chance and
    // is skipped.
    return cell.get_or_init([] { return load_geojson_boundaries(embedded_countries_text(), "name", "name"); });
}

}  // namespace qm::core
