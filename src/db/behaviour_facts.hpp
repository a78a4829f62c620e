// behaviour_facts: the recent usage events (30 days) condensed into five facts in
// behavior_facts, each a compact JSON text (members in byte order of their names):
//   search.top_queries    [{"hits":..,"n":..,"q":..}]  the 20 most repeated searches
//   search.empty_queries  [{"n":..,"q":..}]            the 20 most repeated searches that found nothing
//   filter.bias           [{"dim":..,"n":..}]          the 10 most used filter dimensions
//   album.naming          ["name", ...]                the 20 newest album names
//   rating.tendency       {"avg":x|null,"n":..}        the average rating given
// Each fact is written as soon as its query has run; the first failure stops the run.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/sql/library_database.hpp"

struct sqlite3;

namespace qm::db {

inline constexpr std::int64_t kDistillWindowMs = 2'592'000'000;  // 30 days

Result<void> distill_behavior_facts(LibraryDatabase& db, std::int64_t now_ms);

// For a caller that already holds the connection.
Result<void> upsert_behavior_fact(sqlite3* conn, std::string_view key, std::string_view value, std::int64_t now_ms);

}  // namespace qm::db
