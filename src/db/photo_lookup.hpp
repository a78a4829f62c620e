// photo_lookup: small whole-result reads of the photos table that other subsystems decide by
// (known mtimes and image ids, library counts, a photo's display size, positions, capture times).
// Each runs one fixed statement under the connection lock; any row error fails the whole call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/sql/library_database.hpp"

namespace qm::db {

Result<std::unordered_map<std::string, double>> get_path_mtime_map(LibraryDatabase& db);
Result<std::unordered_set<std::string>> get_all_image_ids(LibraryDatabase& db);

struct LibraryCounts {
    std::int64_t photos = 0;
    std::int64_t embedded = 0;
    std::int64_t favorites = 0;
    bool operator==(const LibraryCounts&) const = default;
};
Result<LibraryCounts> library_counts(LibraryDatabase& db);
// The number of photo rows (the library total, and the count taken before the index is cleared).
Result<std::int64_t> count_all_photos(LibraryDatabase& db);

struct DisplaySizeInfo {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int32_t degrees = 0;  // 0 without a rotation row
    bool operator==(const DisplaySizeInfo&) const = default;
};
// Nothing for a path that is not in the library.
Result<std::optional<DisplaySizeInfo>> get_display_size_info(LibraryDatabase& db, std::string_view path);

struct EffectiveGps {
    std::string path;
    std::string gps;  // the photo's own position, else the inferred one; never empty
    std::string location;
    std::string district;
    bool operator==(const EffectiveGps&) const = default;
};
Result<std::vector<EffectiveGps>> get_effective_gps(LibraryDatabase& db);

// path -> datetime of every photo with a capture time.
Result<std::unordered_map<std::string, std::string>> get_dated_paths(LibraryDatabase& db);

// Every photo path, latest capture time first (undated photos last), ties by path.
Result<std::vector<std::string>> get_paths_newest_first(LibraryDatabase& db);

}  // namespace qm::db
