// place_upgrade: recomputes the place names of every photo with an own or inferred GPS
// position, once per library (the app_kv marker "district_level_migrated_v2" = "1" after a
// complete pass). Rows whose names already match are not written. Blocking; any thread.
#pragma once

#include <cstdint>

#include "db/sql/library_database.hpp"

namespace qm::service {

inline constexpr std::string_view kPlaceUpgradeMarker = "district_level_migrated_v2";

// The number of photos whose names changed; "DB 未初始化" while db is null.
Result<std::uint64_t> upgrade_place_names(db::LibraryDatabase* db);

}  // namespace qm::service
