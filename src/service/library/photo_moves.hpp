// photo_moves: a photo renamed or moved by the user's file manager stays the same photo, with its
// tags, favourite, rating, albums, rotation, recognised text, colour, vector, thumbnails,
// previews and BlurHash. Its rows take the new path in one transaction with the vector row kept
// (db::PhotoLibrary::move_photos), then the caches and the tagging result files follow
// (photo_caches, result_files), the duplicate-scan cache is dropped, and the UI hears
// "photos-moved" (records/photos_moved). Nothing is embedded
// again. A photo the library already held at a destination (a file the move replaced) leaves
// the library first, as a deletion would take it.
// Also the start-up walk's rule for moves made while the program was closed.
// Blocks its thread; safe from any thread (the library facade orders the writes).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/photo_library.hpp"
#include "db/photo_rekey.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "records/bridge_store_records.hpp"

namespace qm::service {

struct MoveDeps {
    db::PhotoLibrary& library;
    db::LibraryDatabase& database;
    const media::ThumbnailLayout& thumbnails;
    std::filesystem::path tagging_results;  // the folder of auto_tags.json; empty: none kept
};
// Over the process-wide library; nothing while the database is not open.
std::optional<MoveDeps> app_move_deps();

// Answers the moves that had a photo (a path the library does not hold moves nothing).
Result<std::vector<db::PhotoMove>> move_photos(const MoveDeps& deps, std::span<const db::PhotoMove> moves);
// Every stored photo below `from_dir` to the same place below `to_dir` (a folder moved whole).
Result<std::vector<db::PhotoMove>> move_photo_folder(const MoveDeps& deps, std::string_view from_dir,
                                                     std::string_view to_dir);

// The UI's stores (tags, favourites, rotations, albums) are saved whole; a window that has not
// applied "photos-moved" yet still names a moved photo by its old path and would put its rows
// back there, away from the photo. Where the store is written, a path that a move of this run
// left and that holds no photo now reads as the path its photo went to (moves chained through),
// merged with what the save names there already (a rotation it names there wins).
void forward_moved_paths(db::LibraryDatabase& db, TagsData& data);
void forward_moved_paths(db::LibraryDatabase& db, FavoritesData& data);
void forward_moved_paths(db::LibraryDatabase& db, RotationsData& data);
void forward_moved_paths(db::LibraryDatabase& db, AlbumsData& data);

// While the program was closed: a stored photo whose file is missing and a file new to the
// library are one photo moved when they have the same size and content fingerprint, and when no
// other missing photo or new file has that pair (two copies of one photo stay two photos).
// Missing photos without a fingerprint never match. `size_of`/`fingerprint_of` read a new file
// (nothing: unreadable); only files of a size some missing photo has are fingerprinted.
// A missing photo edited just before its folder moved matches no fingerprint: it is moved with
// its folder when other photos below that folder matched (the nearest folder above the photo
// that matched photos left: its own, or its month's when it was alone in its day folder), all
// to one place, and a new file is at its place there (the caller indexes it again: its row is
// of the old bytes).
// Answers the moves in the order of `missing`.
using FileSize = std::function<std::optional<std::uint64_t>(const std::string&)>;
using FileFingerprint = std::function<std::string(const std::string&, std::uint64_t size)>;
std::vector<db::PhotoMove> match_moves_while_closed(std::span<const db::StoredFingerprint> missing,
                                                    std::span<const std::string> fresh, const FileSize& size_of,
                                                    const FileFingerprint& fingerprint_of);

}  // namespace qm::service
