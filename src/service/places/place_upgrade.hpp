// place_upgrade: recomputes the place names of every photo with an own or inferred GPS
// position, once per library (the app_kv marker "district_level_migrated_v2" = "1" after a
// complete pass) and once more whenever the embedded place tables are newer than the ones the
// library was named with ("place_tables_revision"). Rows whose names already match are not
// written. Blocking; any thread.
#pragma once

#include <cstdint>

#include "db/sql/library_database.hpp"

namespace qm::service {

inline constexpr std::string_view kPlaceUpgradeMarker = "district_level_migrated_v2";
inline constexpr std::string_view kPlaceTablesRevisionKey = "place_tables_revision";
// Raised with every change of the place tables that can rename a stored photo.
inline constexpr std::string_view kPlaceTablesRevision = "3";

// The number of photos whose names changed; "DB 未初始化" while db is null.
Result<std::uint64_t> upgrade_place_names(db::LibraryDatabase* db);

}  // namespace qm::service
