// behaviour_events: the usage events the UI records (searches, filters, ratings, new albums) in
// behavior_events, their pruning after 180 days, the wipe of events and facts, and the daily
// decision whether the facts are distilled again (app_kv "behavior.distilled_at", milliseconds).
// Times are milliseconds since the Unix epoch, passed in by the caller.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "db/sql/library_database.hpp"

namespace qm::db {

struct BehaviorEvent {
    std::string event;
    std::string target;  // may be empty
    std::int64_t ts = 0;
    std::string detail = "{}";  // a JSON object text
};

inline constexpr std::int64_t kBehaviorRetentionMs = 15'552'000'000;  // 180 days
inline constexpr std::string_view kDistilledAtKey = "behavior.distilled_at";

// All or none of the batch, in list order; an empty batch stores nothing and takes no lock.
Result<std::size_t> record_behavior_events(LibraryDatabase& db, std::span<const BehaviorEvent> events);
// Deletes the events older than now - 180 days (one exactly that old stays); gives the number.
Result<std::int64_t> prune_behavior_events(LibraryDatabase& db, std::int64_t now_ms);
// Empties behavior_events and behavior_facts (two deletes, no transaction).
Result<void> clear_behavior_tables(LibraryDatabase& db);
// Distils when the stored time is missing, unreadable or at least `interval_ms` old, then stores
// now; true when it ran. A failed distillation stores nothing, so the next call tries again.
Result<bool> distill_behavior_if_due(LibraryDatabase& db, std::int64_t now_ms, std::int64_t interval_ms);

}  // namespace qm::db
