// changed_photos: a photo file rewritten at its own path (edited, re-saved, a copy that finished
// over a partial one) is a new picture under an old row: the row's mtime no longer matches the
// file's. What was made from the old bytes (thumbnails, previews, BlurHash, colour, recognised
// text, blur score) is forgotten so each is made again from the new ones; the caller redoes the
// row's metadata and vector. The user's own data (favourites, tags, albums, rotations, rating)
// stays with the path. Safe from any thread.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "db/photo_states.hpp"
#include "db/sql/library_database.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "platform/error.hpp"

namespace qm::service {

// The indexer's rule for "the file is not the one stored": mtimes more than 1e-9 s apart.
bool mtime_changed(double stored, double on_disk);

// The given paths whose row holds another mtime than the file has now, in the given order. A
// path without a row, or whose file cannot be read, is not among them.
Result<std::vector<std::string>> photos_changed_on_disk(db::LibraryDatabase& db, std::span<const std::string> paths);
// The same from what the library was found to hold of the paths (db::known_or_changed).
std::vector<std::string> photos_changed_on_disk(const db::KnownPhotos& known, std::span<const std::string> paths);

// Forgets what was made from the photos' old bytes: their caches in `layout` and their colour,
// text and blur-score rows. `db` null: the caches only.
Result<void> forget_photo_content(const media::ThumbnailLayout& layout, db::LibraryDatabase* db,
                                  std::span<const std::string> paths);

}  // namespace qm::service
