// photo_writes: the writes of the photos table and of the rows derived from a photo, and the two
// reads that feed the vector store's open and the vector backfill.
// Every batch runs in one transaction (all or nothing); an empty batch returns at once without
// taking the connection. These take no vector-store lock: the PhotoLibrary facade orders the two stores.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "db/photo_types.hpp"
#include "db/sql/library_database.hpp"
#include "db/vec/vec_store.hpp"

namespace qm::db {

// Inserts or updates by path, file_size as the record states it. An existing row keeps its id,
// rating, blur_score, gps_inferred and vec_row.
Result<void> upsert_photos_batch(LibraryDatabase& db, std::span<const PhotoRecord> records);
// Inserts the records whose path has no row yet; existing rows stay as they are.
Result<void> insert_missing_photos(LibraryDatabase& db, std::span<const PhotoRecord> records);
// The same as upsert_photos_batch, and each listed path's vec_row set to its row, in the same transaction: a photo
// claims its vector in the commit that names its row, or not at all.
Result<void> write_photos_with_rows(LibraryDatabase& db, std::span<const PhotoRecord> records,
                                    std::span<const PathRow> vec_rows);
// The number of photo rows deleted.
Result<std::uint64_t> delete_photos_by_paths(LibraryDatabase& db, std::span<const std::string> paths);
// Favourites, rotations, album entries, tags, colours and recognised text of the paths; an album
// whose cover was one of them takes its first photo left as its cover (none left: no cover), and
// a smart album whose cover was one of them has none until its next first page.
Result<void> delete_photo_derived_rows(LibraryDatabase& db, std::span<const std::string> paths);
// A photo file rewritten at its path: what was read from its old pixels (colour, recognised
// text, blur score) goes, so each is made again; the user's own rows (favourites, rotations,
// albums, tags, rating) stay.
Result<void> forget_photo_content_rows(LibraryDatabase& db, std::span<const std::string> paths);
// Fills only sizes still 0.
Result<void> update_file_sizes_batch(LibraryDatabase& db, std::span<const std::pair<std::string, std::int64_t>> sizes);
// Writes the scores of the paths that have a row, in one transaction; answers the paths that
// have none (in the given order), so a caller can keep their scores until the row exists.
Result<std::vector<std::string>> update_blur_scores_batch(LibraryDatabase& db,
                                                          std::span<const std::pair<std::string, double>> scores);
// true when the row changed (false for a missing path or values already stored).
Result<bool> update_location_fields(LibraryDatabase& db, std::string_view path, std::string_view location,
                                    std::string_view location_district);
// Every photo row ordered by vec_row (rows without a vector row first).
Result<std::vector<VecRowEntry>> load_vec_rows(LibraryDatabase& db);
// Photos without an embedding, newest capture date first.
Result<std::vector<std::string>> paths_pending_embedding(LibraryDatabase& db);

}  // namespace qm::db
