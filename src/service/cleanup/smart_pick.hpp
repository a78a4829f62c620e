// smart_pick: orders a set of photos from best to worst by sharpness (50), resolution (30) and
// rating (20), sharpness and resolution relative to the worst and best of the same set, marks the
// best and gives each a short reason. Reads the library, writes nothing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/cleanup_queries.hpp"
#include "db/sql/library_database.hpp"
#include "records/cleanup_records.hpp"

namespace qm::service {

std::optional<double> median_f64(std::vector<double> values);
// The scoring of rows already loaded (two or more give the full table; one is "唯一候选").
std::vector<SmartPickItem> rank_smart_pick(std::span<const db::SmartPickRow> rows);
Result<std::vector<SmartPickItem>> smart_pick(db::LibraryDatabase* db, std::vector<std::string> paths);

}  // namespace qm::service
