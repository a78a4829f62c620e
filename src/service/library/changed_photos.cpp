/*
 * Finds photos whose file time differs from the stored one and clears what was derived from their
 * old content. The database overload loads the known rows and hands them to the overload that
 * compares times in memory.
 */
#include "service/library/changed_photos.hpp"

#include <cmath>

#include "db/photo_writes.hpp"
#include "media/decode/photo_metadata.hpp"
#include "service/library/photo_caches.hpp"

namespace qm::service {

// The negated "less than" makes a NaN on either side count as changed.
bool mtime_changed(double stored, double on_disk) { return !(std::fabs(stored - on_disk) < 1e-9); }

Result<std::vector<std::string>> photos_changed_on_disk(db::LibraryDatabase& db, std::span<const std::string> paths) {
    auto known = db::known_or_changed(db, paths);
    if (!known) return std::unexpected(known.error());
    return photos_changed_on_disk(*known, paths);
}

std::vector<std::string> photos_changed_on_disk(const db::KnownPhotos& known, std::span<const std::string> paths) {
    std::vector<std::string> out;
    for (const auto& path : paths) {
        const auto stored = known.stored_mtime_of(path);
        if (!stored) continue;
        const auto now = media::file_mtime_seconds(path);
        if (now && mtime_changed(*stored, *now)) out.push_back(path);
    }
    return out;
}

Result<void> forget_photo_content(const media::ThumbnailLayout& layout, db::LibraryDatabase* db,
                                  std::span<const std::string> paths) {
    // Caches go first and need no database; if deleting the rows then fails, they stay removed and
    // the error is returned.
    for (const auto& path : paths) remove_photo_caches(layout, path);
    if (db == nullptr) return {};
    return db::forget_photo_content_rows(*db, paths);
}

}  // namespace qm::service
