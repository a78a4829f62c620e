// rotation_rows: each photo's display rotation in degrees (table rotations), read whole and
// replaced whole. Degrees are stored as given: any 32-bit value, not normalised to 0..359.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "db/sql/library_database.hpp"

namespace qm::db {

using RotationMap = std::map<std::string, std::int32_t>;  // photo path -> degrees

// A stored value outside the 32-bit range fails the whole read.
Result<RotationMap> get_rotations(LibraryDatabase& db);
// One transaction; a failure leaves the old set.
Result<void> replace_rotations(LibraryDatabase& db, const RotationMap& rotations);

}  // namespace qm::db
