/*
 * Turns the database's per-place rows into the records the service answers with, moving their
 * strings across. The answer goes through a process-wide cache, which is given compute as the way
 * to make it.
 */
#include "service/places/city_footprint.hpp"

#include "db/library_stats.hpp"
#include "db/summary_cache.hpp"

namespace qm::service {

namespace {

Result<std::vector<CityFootprint>> compute(db::LibraryDatabase& db) {
    auto rows = db::get_city_footprint(db);
    if (!rows) return std::unexpected(rows.error());
    std::vector<CityFootprint> out;
    out.reserve(rows->size());
    for (auto& r : *rows) {
        out.push_back({std::move(r.location), r.cnt, std::move(r.first_dt), std::move(r.last_dt), std::move(r.gps),
                       std::move(r.sp)});
    }
    return out;
}

}  // namespace

Result<std::vector<CityFootprint>> city_footprint(db::LibraryDatabase* db) {
    static auto* cache = new db::SummaryCache<std::vector<CityFootprint>>;  // never freed, as photo_stats'
    // compute takes a reference and cannot answer for a null db, so the pointer goes to the cache
    // as it came.
    return cache->get(db, compute);
}

}  // namespace qm::service
