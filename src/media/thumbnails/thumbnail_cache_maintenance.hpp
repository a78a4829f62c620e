// thumbnail_cache_maintenance: keeps the thumbnail folder within a limit derived from the photo
// total, empties it on request without making the user wait for the deletions, and reports its size.
// - The limit is 2x + x/5 files for x photos, never below 50,000. A clean-up deletes the oldest
//   ".jpg" entries above the limit, at most 20,000 a run; the limit-triggered start is throttled
//   to once per 600 s.
// - Clearing renames the folder aside ("thumbnails_old_<ms>"), makes a fresh one with its marker and
//   purges the old one on a dedicated background thread with 8 deleting workers; the task queue
//   lives outside this folder and is never touched. A purge left over by a killed process is
//   removed at the next start (thumbnail_cache).
// Safe from any thread; the clean-up, purge and deletion threads enter background mode once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "records/command_results.hpp"

namespace qm::media {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMinThumbnailLimit = 50'000;
inline constexpr std::size_t kMaxCleanupDeletions = 20'000;

std::uint64_t thumbnail_disk_limit(std::uint64_t photo_total);

// Deletes the oldest ".jpg" entries of `dir` above `limit` (at most 20,000); the number deleted.
std::uint64_t cleanup_thumbnail_dir(const fs::path& dir, std::uint64_t limit);
// Against the process-wide folder with the photo total last adopted (set_photo_total_source);
// does nothing until that source is installed.
void cleanup_thumbnail_disk_cache();
// Starts cleanup_thumbnail_disk_cache on a thread of its own when `count` is above the limit and
// no throttled start happened in the last 600 s.
void enforce_thumbnail_disk_limit(std::uint64_t count);
// The photo total the limit follows (service installs LAST_DISK_PHOTO_TOTAL); 0 until set.
void set_photo_total_source(std::function<std::uint64_t()> source);

// Deletes the files on 8 background workers; the number deleted.
std::uint64_t delete_files_parallel(std::vector<fs::path> files);

// Empties `dir` (path and BlurHash caches emptied too); the number of items moved aside or
// deleted. `purge_finished` runs on the purge thread once the moved-aside folder is gone.
std::uint64_t clear_thumbnail_files(const fs::path& dir, std::function<void()> purge_finished);
bool thumbnail_purge_running();
// The cached images' count and bytes (thumbnails, tiny and old-format ones): the marker, the
// BlurHash file, temp names and folders are not counted.
ThumbnailCacheStats thumbnail_cache_stats(const fs::path& dir);

}  // namespace qm::media
