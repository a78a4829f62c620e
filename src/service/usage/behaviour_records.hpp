// behaviour_records: the UI's behaviour events stored after the whitelist, search suggestions
// from past searches, tags and recognised text, the wipe of both behaviour tables, and the
// periodic maintenance (daily distillation, then pruning after 180 days). Every function
// takes the library database, null while it is not open ("DB 未初始化"); times are
// milliseconds since the Unix epoch, passed in so that tests can fix them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/sql/library_database.hpp"
#include "records/search_records.hpp"
#include "records/stored_events.hpp"

namespace qm::service {

inline constexpr std::int64_t kDistillIntervalMs = 86'400'000;

bool behavior_event_allowed(std::string_view event);

// The count stored. An empty list is 0 even while the database is closed; names outside the
// whitelist are logged and skipped; a database failure stores none of the batch.
Result<std::size_t> store_behavior_events(db::LibraryDatabase* db, const std::vector<BehaviorEventIn>& events,
                                          std::int64_t now_ms);
// limit: 6 when absent, at most 12; 0 gives an empty list.
Result<std::vector<BehaviorSuggestion>> suggest_from_behavior(db::LibraryDatabase* db, std::string_view prefix,
                                                              std::optional<std::uint64_t> limit);
Result<void> clear_behavior_data(db::LibraryDatabase* db);
// Reports through the log only.
void behavior_maintenance(db::LibraryDatabase* db, std::int64_t now_ms);

std::int64_t unix_now_ms();  // 0 before 1970

}  // namespace qm::service
