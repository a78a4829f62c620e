// memories: the "on this day" and "this week" cards of earlier years, computed from the capture
// times at `now` (the local calendar). A photo in an on-this-day card is never again under this
// week. Most recent year first within each kind; on-this-day cards come first.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "db/date_queries.hpp"
#include "records/search_records.hpp"

namespace qm::service {

// One card per year of the rows (newest first in each), the largest year text first.
std::vector<Memory> group_memories(const std::vector<db::DatedPhoto>& rows, std::string_view kind,
                                   std::string_view suffix);

// "DB 未初始化" while db is null.
Result<std::vector<Memory>> memories(db::LibraryDatabase* db,
                                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace qm::service
