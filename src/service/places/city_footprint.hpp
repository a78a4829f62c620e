// city_footprint: one entry per stored place name with its photo count, first and last
// capture time, a sample GPS position and a sample photo; most photos first. The application
// library's answer is kept while it is unchanged (summary_cache). Blocking; safe from any thread.
#pragma once

#include <vector>

#include "db/sql/library_database.hpp"
#include "records/search_records.hpp"

namespace qm::service {

// "DB 未初始化" while db is null.
Result<std::vector<CityFootprint>> city_footprint(db::LibraryDatabase* db);

}  // namespace qm::service
