// photo_rekey: a photo file renamed or moved keeps what the library holds for it. Every row keyed
// by the photo's path (the photo row and its key, favourite, rotation, album entries and covers,
// smart-album covers, tags and their log, colour, recognised text and its index, usage events)
// takes the new path in one transaction, the photo row keeping its vec_row and rating: after a
// crash the library holds every old path or every new one, never a mix.
// Also the two reads that tell a move: the photos stored below a folder, and the fingerprints
// of stored photos (a missing photo and a new file with the same fingerprint and size).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql/library_database.hpp"
#include "db/vec/vec_store.hpp"

namespace qm::db {

// Applies the moves whose `from` has a photo row and answers them, in the given order (a move
// of a path the library does not hold changes nothing). A path named twice as `from` or as
// `to`, or a `to` that has a photo row of its own and is no move's `from`, fails the whole with
// invalid_argument: the caller takes a photo that a move replaces out of the library first.
// Moves may chain or swap (a -> b, b -> a).
Result<std::vector<PhotoMove>> rekey_photos(LibraryDatabase& db, std::span<const PhotoMove> moves);

// The stored photos below `from_dir` (key form prefix, case kept), each as a move to the same
// place below `to_dir`, sorted by `from`.
Result<std::vector<PhotoMove>> folder_moves(LibraryDatabase& db, std::string_view from_dir, std::string_view to_dir);

struct StoredFingerprint {
    std::string path;
    std::string content_hash;  // empty: never fingerprinted
    std::int64_t file_size = 0;
    bool operator==(const StoredFingerprint&) const = default;
};
// The fingerprints of those paths that have a photo row, in the given order.
Result<std::vector<StoredFingerprint>> stored_fingerprints(LibraryDatabase& db, std::span<const std::string> paths);

}  // namespace qm::db
