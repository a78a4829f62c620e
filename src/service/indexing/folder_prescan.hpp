// folder_prescan: what a folder holds before the user commits to indexing it, and how many
// library photos lie under each of several folders. Both only read (the folder tree, the
// settings' exclusions, the library database).
// - prescan_dir counts a folder's photos as the indexer finds them, those whose thumbnail file
//   exists, and the image files the indexer skips as smaller than a photo (with that size).
// - prescan_dir never fails: an unreadable folder gives zeros, a closed database 0 indexed.
// Blocking: run them off the asynchronous runtime's threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "records/command_results.hpp"
#include "records/search_records.hpp"

namespace qm::db {
class LibraryDatabase;
class PhotoLibrary;
}

namespace qm::service {

inline constexpr double kPrescanPhotosPerSecond = 5.0;

// ceil(total / 5), saturating; 0 for no photos.
std::uint64_t estimated_index_secs(std::uint64_t total_photos);

PrescanResult prescan_dir(db::PhotoLibrary& db, const std::string& dir);
// Each folder's photos (db::count_paths_under_dirs); the application's library answers from the
// summaries' cache while it is unchanged: at a million photos the count reads every path.
Result<std::vector<DirCount>> get_dir_stats(db::LibraryDatabase* db, std::span<const std::string> dirs);

}  // namespace qm::service
