// index_removal: taking photos out of the index, the step every removal road shares: their
// vectors and photo rows, then their derived rows (favourites, rotations, albums, tags, colours,
// recognised text) and their entries in the tagging results. Blocks on the database and the
// vector file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "db/photo_library.hpp"
#include "db/sql/library_database.hpp"
#include "platform/error.hpp"

namespace qm::service {

// Answers the photo rows deleted (a path stored twice counts twice); `database` null: not open yet.
// `tagging_results`: the folder of the tagging result files (empty: none kept).
Result<std::uint64_t> delete_photos_from_index(db::PhotoLibrary& vectors, db::LibraryDatabase* database,
                                               std::span<const std::string> paths,
                                               const std::filesystem::path& tagging_results = {});
// The same on the process's library and data folder.
Result<std::uint64_t> delete_photos_from_index(std::span<const std::string> paths);

}  // namespace qm::service
