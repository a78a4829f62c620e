// place_tables: the four place tables the reverse geocoder reads (China's districts and cities
// with their outlines, named city points, province and country boundaries), their loaders, and
// the process-wide tables parsed from the copies embedded in the executable.
// A loader never fails: text it cannot read gives an empty table and one warning; unusable
// entries are skipped. The shared tables are built once on first use (a failed build stays
// empty) and are immutable afterwards, so any number of threads read them without locks.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::core {

using LonLat = std::pair<double, double>;  // degrees
using Ring = std::vector<LonLat>;
// One outline: its outer ring, then its holes (an enclave of another unit, a lake); a point
// inside a hole is outside the polygon. The box spans every ring, so a lookup skips the rings
// of a polygon far from its point.
struct Polygon {
    std::vector<Ring> rings;
    std::array<double, 4> bbox{};  // minLon, minLat, maxLon, maxLat
};
using Polygons = std::vector<Polygon>;  // independent outlines

struct DistrictEntry {
    std::string name;      // "n"
    std::string code;      // "a": six digits for districts, four for cities, may be empty
    std::string city;      // "c"
    std::string province;  // "p"
    std::string level;     // "l": "d" district or county level, "c" city level
    Polygons polygons;                // "r": each a ring, or an outer ring and its holes
    std::array<double, 4> bbox{};     // minLon, minLat, maxLon, maxLat as the table states it
};

struct CityPoint {
    std::string name;
    double lat = 0;
    double lon = 0;
};

struct BoundaryFeature {
    std::string name;
    Polygons polygons;
    std::array<double, 4> bbox{};             // over every point of the feature
};

// Sorted by code, then name (bytes), stably. An element of "r" is either a ring (an outline of
// its own) or an array of rings (an outline and its holes); a polygon whose outline is unusable
// is dropped with its holes.
std::vector<DistrictEntry> load_china_districts(std::string_view text);
// Only the "CN" points whose name is text and lat/lon numbers, in table order.
std::vector<CityPoint> load_cities(std::string_view text);
// A GeoJSON FeatureCollection's Polygon and MultiPolygon features, named by the first of the
// two property keys that holds text.
std::vector<BoundaryFeature> load_geojson_boundaries(std::string_view text, std::string_view name_key,
                                                     std::string_view fallback_key);

// The embedded tables (DISTRICTS_INDEX, CITIES_INDEX, PROVINCES_GEOJSON, COUNTRIES_GEOJSON).
const std::vector<DistrictEntry>& districts_index();
const std::vector<CityPoint>& cities_index();
const std::vector<BoundaryFeature>& provinces_geojson();
const std::vector<BoundaryFeature>& countries_geojson();

// The embedded texts themselves (empty when the build had no place data).
std::string_view embedded_districts_text();
std::string_view embedded_cities_text();
std::string_view embedded_provinces_text();
std::string_view embedded_countries_text();

}  // namespace qm::core
