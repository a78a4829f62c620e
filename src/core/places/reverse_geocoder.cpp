#include "core/places/reverse_geocoder.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qm::core {
namespace {

constexpr double kNearCityKm = 80.0;
// The thinned outlines leave slivers up to a few hundred metres wide between neighbours (a
// station, an airport terminal on a border); a point there belongs to the nearest district.
constexpr double kNearDistrictKm = 1.0;
constexpr double kKmPerDegreeLat = 110.574;
constexpr double kKmPerDegreeLonAtEquator = 111.320;
constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kEarthRadiusKm = 6371.0;

// The whole piece must be a decimal number with at most one sign (from_chars takes no leading
// space or plus sign of its own, and reads the "inf"/"nan" forms); nothing else counts.
std::optional<double> parse_piece(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') {
        piece.remove_prefix(1);
        if (!piece.empty() && piece.front() == '-') return std::nullopt;  // one sign at most
    }
    double v = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty()) return std::nullopt;
    return v;
}

bool in_box(const std::array<double, 4>& b, double lon, double lat) {
    return b[0] <= lon && lon <= b[2] && b[1] <= lat && lat <= b[3];
}

double haversine_km(double lat1, double lon1, double lat2, double lon2) {
    const double p1 = lat1 * kRadiansPerDegree, p2 = lat2 * kRadiansPerDegree;
    const double dlat = (lat2 - lat1) * kRadiansPerDegree, dlon = (lon2 - lon1) * kRadiansPerDegree;
    const double s = std::sin(dlat / 2) * std::sin(dlat / 2) +
                     std::cos(p1) * std::cos(p2) * std::sin(dlon / 2) * std::sin(dlon / 2);
    return 2 * kEarthRadiusKm * std::asin(std::sqrt(s));
}

// Kilometres from the point to the nearest edge of an outline, on the flat map of the point's
// latitude (exact enough within a few kilometres).
double distance_to_outline_km(const Polygons& polygons, double lon, double lat) {
    const double kx = kKmPerDegreeLonAtEquator * std::cos(lat * kRadiansPerDegree);
    double best = INFINITY;
    for (const auto& poly : polygons)
        for (const auto& ring : poly.rings)
            for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
                const double ax = (ring[i].first - lon) * kx, ay = (ring[i].second - lat) * kKmPerDegreeLat;
                const double bx = (ring[i + 1].first - lon) * kx, by = (ring[i + 1].second - lat) * kKmPerDegreeLat;
                const double dx = bx - ax, dy = by - ay, len = dx * dx + dy * dy;
                const double t = len > 0 ? std::clamp(-(ax * dx + ay * dy) / len, 0.0, 1.0) : 0.0;
                best = std::min(best, std::hypot(ax + t * dx, ay + t * dy));
            }
    return best;
}

// The district-level entry nearest the point within kNearDistrictKm, of `city` when given.
const DistrictEntry* nearest_district(double lon, double lat, const std::vector<DistrictEntry>& districts,
                                      const std::string* city) {
    const double dlat = kNearDistrictKm / kKmPerDegreeLat;
    const double dlon = kNearDistrictKm / (kKmPerDegreeLonAtEquator * std::max(0.01, std::cos(lat * kRadiansPerDegree)));
    const DistrictEntry* best = nullptr;
    double best_km = kNearDistrictKm;
    for (const auto& e : districts) {
        if (e.level != "d" || (city && e.city != *city)) continue;
        if (lon < e.bbox[0] - dlon || lon > e.bbox[2] + dlon || lat < e.bbox[1] - dlat || lat > e.bbox[3] + dlat) continue;
        const double km = distance_to_outline_km(e.polygons, lon, lat);
        if (km <= best_km && (!best || km < best_km)) {
            best = &e;
            best_km = km;
        }
    }
    return best;
}

// A prefecture city's own outline, which backs its districts (a four-digit code); other
// city-level entries are places of their own (a county-level city under its province).
bool backs_its_districts(const DistrictEntry& e) { return e.level == "c" && e.code.size() == 4; }

const BoundaryFeature* containing(const std::vector<BoundaryFeature>& features, double lon, double lat) {
    for (const auto& f : features) {
        if (in_box(f.bbox, lon, lat) && point_in_polygons(f.polygons, lon, lat)) return &f;
    }
    return nullptr;
}

}  // namespace

bool point_in_ring(const Ring& ring, double x, double y) {
    const std::size_t n = ring.size();
    if (n < 3) return false;
    bool inside = false;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& [ax, ay] = ring[i];
        const auto& [bx, by] = ring[(i + 1) % n];
        if ((y < ay) != (y < by)) {
            const double xc = (y - ay) * (bx - ax) / (by - ay) + ax;
            if (x < xc) inside = !inside;
        }
    }
    return inside;
}

bool point_in_polygons(const Polygons& polygons, double lon, double lat) {
    for (const auto& poly : polygons) {
        const auto& rings = poly.rings;
        if (!in_box(poly.bbox, lon, lat) || rings.empty() || !point_in_ring(rings[0], lon, lat)) continue;
        bool in_hole = false;
        for (std::size_t h = 1; h < rings.size() && !in_hole; ++h) in_hole = point_in_ring(rings[h], lon, lat);
        if (!in_hole) return true;
    }
    return false;
}

const DistrictEntry* lookup_district(double lon, double lat, const std::vector<DistrictEntry>& districts) {
    const auto first_containing = [&](std::string_view level, bool backing) -> const DistrictEntry* {
        for (const auto& e : districts) {
            // The box first: it turns away almost every entry, and more cheaply than the level.
            if (in_box(e.bbox, lon, lat) && e.level == level && backs_its_districts(e) == backing &&
                point_in_polygons(e.polygons, lon, lat))
                return &e;
        }
        return nullptr;
    };
    if (const auto* d = first_containing("d", false)) return d;
    if (const auto* place = first_containing("c", false)) return place;
    // In no district's outline: inside a city's, the nearest of its districts; outside every
    // outline (a municipality has none of its own, a shore), the nearest district at all.
    if (const auto* city = first_containing("c", true)) {
        const auto* near = nearest_district(lon, lat, districts, &city->city);
        return near ? near : city;
    }
    return nearest_district(lon, lat, districts, nullptr);
}

std::optional<std::string> fallback_place_name(double lat, double lon, const PlaceTableSet& tables) {
    if (const auto* province = containing(tables.provinces(), lon, lat)) {
        const CityPoint* best = nullptr;
        double best_km = 0;
        for (const auto& c : tables.cities()) {
            const double d = haversine_km(lat, lon, c.lat, c.lon);
            if (d <= kNearCityKm && (!best || d < best_km)) {
                best = &c;
                best_km = d;
            }
        }
        return best ? best->name : province->name;
    }
    if (const auto* country = containing(tables.countries(), lon, lat)) return country->name;
    return std::nullopt;
}

PlaceNames resolve_place_names(double lat, double lon, const PlaceTableSet& tables) {
    // Positions off the globe name nothing (and never reach the tables).
    if (!std::isfinite(lat) || !std::isfinite(lon) || std::abs(lat) > 90 || std::abs(lon) > 180) return {};
    // +180 and -180 are one meridian. The tables close the lands across it at +180, where the
    // ray casting counts a point on the right edge as outside, and open them again at -180.
    if (lon == 180) lon = -180;
    if (const auto* e = lookup_district(lon, lat, tables.districts())) {
        return {e->city.empty() ? e->name : e->city, e->level == "d" ? e->name : std::string()};
    }
    return {fallback_place_name(lat, lon, tables).value_or(""), ""};
}

PlaceNames reverse_geocode_gps(std::optional<std::string_view> gps, const PlaceTableSet& tables) {
    if (!gps) return {};
    const auto comma = gps->find(',');
    if (comma == std::string_view::npos) return {};
    std::string_view rest = gps->substr(comma + 1);
    const auto lat = parse_piece(gps->substr(0, comma));
    const auto lon = parse_piece(rest.substr(0, rest.find(',')));
    if (!lat || !lon || std::isnan(*lat) || std::isnan(*lon)) return {};
    return resolve_place_names(*lat, *lon, tables);
}

}  // namespace qm::core
