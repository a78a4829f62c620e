// cleanup_queries: what the clean-up and pick features read of the photos: every photo with its
// fingerprint for the duplicate scan, the measured photos below a blur threshold, the photos
// still waiting for a blur score (a page at a time, and their number), and the pick facts of a
// set of paths. A negative blur_score means "not measured yet"; 0 is a measured score.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "db/sql/library_database.hpp"

namespace qm::db {

struct DedupCandidate {
    std::string path;
    std::string content_hash;
    std::uint32_t width = 0;  // the stored value's low 32 bits
    std::uint32_t height = 0;
    std::string datetime;
    bool operator==(const DedupCandidate&) const = default;
};

struct BlurryPhotoRow {
    std::string path;
    double blur_score = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::string datetime;
    std::int64_t file_size = 0;
    bool operator==(const BlurryPhotoRow&) const = default;
};

struct SmartPickRow {
    std::string path;
    double blur_score = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t rating = 0;
    std::string datetime;
    bool operator==(const SmartPickRow&) const = default;
};

// Whole table, in the database's order.
Result<std::vector<DedupCandidate>> get_all_photos_for_dedup(LibraryDatabase& db);
// 0 <= score < threshold, blurriest first; a negative limit means none.
Result<std::vector<BlurryPhotoRow>> query_blurry_photos(LibraryDatabase& db, double threshold, std::int64_t limit);
// In the database's order; the offset counts the unmeasured photos at the time of the call.
Result<std::vector<std::string>> paths_without_blur_score(LibraryDatabase& db, std::int64_t limit, std::int64_t offset);
Result<std::int64_t> count_photos_without_blur_score(LibraryDatabase& db);
// The unmeasured photos after a row id, in row-id order: a scan pages with the last id it saw, so
// photos that stay unmeasured (no thumbnail yet) are passed, not fetched again.
struct UnscoredPhoto {
    std::int64_t id = 0;
    std::string path;
    bool operator==(const UnscoredPhoto&) const = default;
};
Result<std::vector<UnscoredPhoto>> unscored_photos_after(LibraryDatabase& db, std::int64_t after_id, std::int64_t limit);
// One row per distinct listed path that has a photo row, 500 paths to a statement under one
// hold of the connection (a path repeated across two statements gives two rows).
Result<std::vector<SmartPickRow>> get_photos_for_smart_pick(LibraryDatabase& db, std::span<const std::string> paths);

}  // namespace qm::db
