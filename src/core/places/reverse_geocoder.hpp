// reverse_geocoder: offline place names for a GPS position. A point in a district of China
// (and not in one of its holes, where an enclave lies) gets its city and district; else a
// county-level city's name; else, within 1 km of a district's outline (the slivers the thinned
// outlines leave between neighbours), the nearest district, of the city whose outline holds the
// point when one does; else that city's name; else, inside a province, the nearest named city
// within 80 km or the province; else the country. Never fails: an unusable
// text, a non-finite or out-of-range coordinate, or a point nothing covers gives empty names.
// Reads the immutable place tables without locks; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/places/place_tables.hpp"

namespace qm::core {

struct PlaceNames {
    std::string location;           // city, or the fallback's province or country
    std::string location_district;  // only when a district-level entry matched
    bool operator==(const PlaceNames&) const = default;
};

// The tables one lookup walks; the shared ones unless a test hands its own. A fallback table is
// reached (and so built) only when the lookup needs it.
struct PlaceTableSet {
    const std::vector<DistrictEntry>& (*districts)() = &districts_index;
    const std::vector<CityPoint>& (*cities)() = &cities_index;
    const std::vector<BoundaryFeature>& (*provinces)() = &provinces_geojson;
    const std::vector<BoundaryFeature>& (*countries)() = &countries_geojson;
};

// "lat,lon" in decimal degrees, no spaces; a third piece (altitude) is ignored.
PlaceNames reverse_geocode_gps(std::optional<std::string_view> gps, const PlaceTableSet& tables = {});
PlaceNames resolve_place_names(double lat, double lon, const PlaceTableSet& tables = {});
const DistrictEntry* lookup_district(double lon, double lat, const std::vector<DistrictEntry>& districts);
std::optional<std::string> fallback_place_name(double lat, double lon, const PlaceTableSet& tables = {});

// Ray casting towards larger longitudes; an endpoint level with the point counts as below it.
bool point_in_ring(const Ring& ring, double lon, double lat);
// Inside some polygon's outer ring and none of that polygon's holes.
bool point_in_polygons(const Polygons& polygons, double lon, double lat);

}  // namespace qm::core
