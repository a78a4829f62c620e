// folder_prescan: what a folder holds before the user commits to indexing it, and how many
// library photos lie under each of several folders. Both only read (the folder tree, the
// settings' exclusions, the library database).
// - count_source_images walks a folder with the indexer's own tests (extensions, 50 KiB minimum,
//   system and excluded sub-folders skipped, each file once) and counts the photos whose
//   thumbnail file exists.
// - prescan_dir never fails: an unreadable folder gives zeros, a closed database 0 indexed.
// Blocking: run them off the asynchronous runtime's threads.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "records/command_results.hpp"
#include "records/search_records.hpp"

namespace qm::db {
class VectorDb;
}

namespace qm::service {

inline constexpr double kPrescanPhotosPerSecond = 5.0;

struct SourceImageCounts {
    std::uint64_t images = 0;
    std::uint64_t thumbnails = 0;
};
SourceImageCounts count_source_images(const std::string& dir, const std::set<std::string>& excluded);

// ceil(total / 5), saturating; 0 for no photos.
std::uint64_t estimated_index_secs(std::uint64_t total_photos);

PrescanResult prescan_dir(db::VectorDb& db, const std::string& dir);
Result<std::vector<DirCount>> get_dir_stats(db::VectorDb& db, std::span<const std::string> dirs);

}  // namespace qm::service
