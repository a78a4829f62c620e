#include "service/places/city_footprint.hpp"

#include "db/library_stats.hpp"

namespace qm::service {

Result<std::vector<CityFootprint>> city_footprint(db::LibraryDatabase* db) {
    if (db == nullptr) return fail_text("DB 未初始化");
    auto rows = db::get_city_footprint(*db);
    if (!rows) return std::unexpected(rows.error());
    std::vector<CityFootprint> out;
    out.reserve(rows->size());
    for (auto& r : *rows) {
        out.push_back({std::move(r.location), r.cnt, std::move(r.first_dt), std::move(r.last_dt), std::move(r.gps),
                       std::move(r.sp)});
    }
    return out;
}

}  // namespace qm::service
