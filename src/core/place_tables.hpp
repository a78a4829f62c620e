// place_tables: the four place tables carried in the program for offline reverse geocoding,
// each parsed once, on first use, and read-only afterwards. This build carries no table data
// yet: each builds empty (logged once), so every lookup finds nothing. The places code brings
// the embedded JSON and its parsers (load_china_districts, load_geojson_boundaries, load_cities)
// and replaces the builders in place_tables.cpp.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace qm::core {

using LonLat = std::array<double, 2>;
using Ring = std::vector<LonLat>;  // closed: the last point repeats the first
using BoundingBox = std::array<double, 4>;  // min lon, min lat, max lon, max lat

// One entry of china-districts.json (members n, a, c, p, l, b, r).
struct District {
    std::string name;       // n
    std::string code;       // a: six digits (district), four (city-level) or empty
    std::string city;       // c
    std::string province;   // p
    char level = 'd';       // l: 'd' district or county, 'c' city-level unit
    BoundingBox bbox{};     // b
    std::vector<Ring> rings;  // r: one to three
};

// One Polygon or MultiPolygon feature of a GeoJSON boundary layer.
struct BoundaryRegion {
    std::string name;
    std::vector<std::vector<Ring>> polygons;  // each: outer ring, then holes
    BoundingBox bbox{};
    int layer = 0;  // 0 provinces, 1 countries
};

struct City {
    std::string name;
    double lat = 0;
    double lon = 0;
    std::string country;
};

const std::vector<District>& districts_index();          // DISTRICTS_INDEX
const std::vector<BoundaryRegion>& provinces_geojson();  // PROVINCES_GEOJSON
const std::vector<City>& cities_index();                 // CITIES_INDEX
const std::vector<BoundaryRegion>& countries_geojson();  // COUNTRIES_GEOJSON

}  // namespace qm::core
