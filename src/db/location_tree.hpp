// location_tree: photos per city and, within each city, per district, for the place filter.
// A city counts all its photos, those without a district too, so its count can exceed the sum
// of its districts'. Cities and districts come in byte order of their names.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "db/sql/library_database.hpp"
#include "records/command_results.hpp"

namespace qm::db {

using CityCounts = std::map<std::string, std::int64_t>;
using DistrictCounts = std::map<std::string, std::map<std::string, std::int64_t>>;

// Both counts under one hold of the connection, so they describe the same table contents.
Result<std::vector<CityCount>> location_tree(LibraryDatabase& db);

// One entry per city of `cities`; districts of a city missing there are not used. Cannot fail.
std::vector<CityCount> build_location_tree(CityCounts cities, DistrictCounts districts);

}  // namespace qm::db
