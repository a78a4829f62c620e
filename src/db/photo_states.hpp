// photo_states: what the library holds of a batch of photo paths, in one query over their keys:
// which are known and the modification time each known row was stored with, and the library's
// row count beside it (the indexing road reports the count after its writes). Reads only; the
// connection's own lock is taken for the query.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

#include "db/sql/library_database.hpp"
#include "platform/error.hpp"

namespace qm::db {

struct KnownPhotos {
    std::unordered_map<std::string, double> stored_mtime;  // photo key (photo_key) -> the row's mtime
    std::uint64_t library_rows = 0;
};

Result<KnownPhotos> known_photos(LibraryDatabase& db, std::span<const std::string> paths);

}  // namespace qm::db
