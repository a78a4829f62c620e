// photo_states: what the library holds of a batch of photo paths, in one query over their keys:
// which are known and the modification time each known row was stored with (so a caller tells a
// photo it holds from one rewritten since, whose file now has another time), and the library's
// row count beside it (the indexing road reports the count after its writes). Reads only; the
// connection's own lock is taken for the query.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/sql/library_database.hpp"
#include "platform/error.hpp"

namespace qm::db {

struct KnownPhotos {
    std::unordered_map<std::string, double> stored_mtime;  // photo key (photo_key) -> the row's mtime
    std::uint64_t library_rows = 0;
    // The mtime the path's row holds; nothing when the library has no row for it.
    std::optional<double> stored_mtime_of(std::string_view path) const;
};

Result<KnownPhotos> known_or_changed(LibraryDatabase& db, std::span<const std::string> paths);

}  // namespace qm::db
