// index_removal: taking photos out of the index, the step every removal road shares: their
// vectors and photo rows, then their derived rows (favourites, rotations, albums, tags, colours,
// recognised text). Blocks on the database and the vector file.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "db/photo_library.hpp"
#include "db/sql/library_database.hpp"
#include "platform/error.hpp"

namespace qm::service {

// Answers the photo rows deleted (a path stored twice counts twice); `database` null: not open yet.
Result<std::uint64_t> delete_photos_from_index(db::PhotoLibrary& vectors, db::LibraryDatabase* database,
                                               std::span<const std::string> paths);
// The same on the process's library.
Result<std::uint64_t> delete_photos_from_index(std::span<const std::string> paths);

}  // namespace qm::service
