// favourite_rows: the set of favourite photo paths (table favorites), read whole and replaced whole.
#pragma once

#include <string>
#include <vector>

#include "db/sql/library_database.hpp"

namespace qm::db {

// The paths in no defined order.
Result<std::vector<std::string>> get_favorites(LibraryDatabase& db);
// One transaction; a path listed twice is one row. A failure leaves the old set.
Result<void> replace_favorites(LibraryDatabase& db, const std::vector<std::string>& paths);

}  // namespace qm::db
