// search_suggestions: completions for the search box while the user types: past searches of
// the last 90 days ("history", with their number of events), tag names ("tag", with their
// number of photos) and short recognised lines ("content", count 0, as stored), in that order, nothing
// re-sorted. `limit` caps each grouped source; the recognised-text step stops once the list
// holds 3 x limit entries. '%' and '_' in the prefix are dropped for the LIKE matches.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "db/sql/library_database.hpp"
#include "records/search_records.hpp"

namespace qm::db {

using qm::BehaviorSuggestion;

inline constexpr std::int64_t kSuggestionHistoryMs = 7'776'000'000;  // 90 days

// now_ms: the current time (milliseconds since the Unix epoch). A failure of the recognised-text
// step is logged and the history and tag suggestions are still given.
Result<std::vector<BehaviorSuggestion>> search_suggestions(LibraryDatabase& db, std::string_view prefix,
                                                           std::uint64_t limit, std::int64_t now_ms);
// The same at the present moment.
Result<std::vector<BehaviorSuggestion>> search_suggestions(LibraryDatabase& db, std::string_view prefix,
                                                           std::uint64_t limit);

}  // namespace qm::db
