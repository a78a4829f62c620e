// album_rows: the hand-made albums (tables albums and album_photos), read whole and replaced whole.
// An album's photos are its album_photos rows by idx, the position in the list the UI gave.
// No link to photos: an album may name paths that have no photo row.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "db/sql/library_database.hpp"
#include "records/bridge_store_records.hpp"

namespace qm::db {

// Albums in stored order (the order of the last replacement); an empty stored cover is absent.
Result<std::vector<AlbumEntry>> get_albums(LibraryDatabase& db);

// One transaction: every album and album photo replaced by `albums` (absent cover stored as
// ''; a path listed twice in one album keeps its later position). Two albums with one id, or
// any other failure, leave the stored albums as they were.
Result<void> replace_albums(LibraryDatabase& db, const std::vector<AlbumEntry>& albums);

// Photos that left the library leave every cover: an album whose cover is among `gone` takes
// its first photo (by position) that is not, or no cover when none is left; a smart album's
// cover is emptied (its next opening sets one). The albums' photo lists stay as they are. One
// transaction; answers how many albums and smart albums changed.
Result<std::uint64_t> move_covers_off(LibraryDatabase& db, const std::unordered_set<std::string>& gone);

}  // namespace qm::db
