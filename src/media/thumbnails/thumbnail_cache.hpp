// thumbnail_cache: where thumbnails live and whether a file there is usable.
// One flat folder (the data folder's "thumbnails"); a photo's files are named by the first 12
// hex digits of the MD5 of its path text exactly as the library stores it (case kept):
// "v3_<key>.jpg" (thumbnail), "v3_<key>_tiny.jpg" (tiny), "<key>.webp" (old format).
// The folder also holds "cache_version" ("v3") and "blurhashes.json". The process-wide folder is
// prepared on first use (leftover "thumbnails_old_" folders removed, stale formats purged,
// the BlurHash cache loaded when the marker is current, abandoned temp files removed).
// THUMB_PATH_CACHE maps photo paths to answered thumbnail paths (20,000 entries). Safe from any
// thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "core/lru_map.hpp"
#include "records/task_payloads.hpp"

namespace qm::media {

namespace fs = std::filesystem;

std::string thumbnail_key(std::string_view photo_path);

class ThumbnailLayout {
public:
    explicit ThumbnailLayout(fs::path dir);
    const fs::path& dir() const { return dir_; }
    std::string thumbnail_path_for(std::string_view photo_path) const;
    std::string tiny_thumbnail_path_for(std::string_view photo_path) const;
    std::string legacy_thumbnail_path_for(std::string_view photo_path) const;

private:
    fs::path dir_;
    std::string prefix_;  // the folder text and "/"
};

// The process-wide layout under the data folder; the first call prepares the folder.
const ThumbnailLayout& thumbnail_layout();
// The first-use work on a given folder (also used by tests): creates it, checks the marker and
// loads the BlurHash cache into `blurhashes` or purges old-format files.
class BlurhashCache;
void prepare_thumbnail_dir(const fs::path& dir, BlurhashCache& blurhashes);
// Deletes every entry not starting with "v3" except the marker; returns how many went.
std::size_t purge_old_format_thumbnails(const fs::path& dir);
// Deletes the temp files that writers killed before their rename left behind (".<name>.tmp-…",
// which no count, limit or clean-up sees); one untouched for ten minutes has no writer left.
std::size_t remove_abandoned_temp_files(const fs::path& dir);

// Starts like a JPEG (FF D8 FF) or a WebP (RIFF....WEBP).
bool thumbnail_file_is_valid(const fs::path& file);
bool thumbnail_bytes_are_valid(std::span<const std::uint8_t> head);  // the first 12 bytes or fewer
// A valid thumbnail written no earlier than the photo's last change (its modification or status
// change, whichever is later). A photo saved over or replaced in place keeps its path, so its
// thumbnail's name: the picture before would show for ever. A photo whose times are unreadable
// or lie in the future (a wrong clock) counts as unchanged, so its thumbnail is not made again
// at every look.
bool thumbnail_is_current(const fs::path& thumbnail, const fs::path& photo);
// The same answer from what a reader holds already, so the thumbnail is not opened again: its
// first bytes and both files' status (null: unreadable).
bool thumbnail_is_current(std::span<const std::uint8_t> thumbnail_head, const struct stat* thumbnail,
                          const struct stat* photo);
// The batch payloads of the indexing chunks: each photo's thumbnail path, no size, and an empty
// (so present) BlurHash request, so that indexed photos get their placeholder too.
std::vector<ThumbnailTaskPayload> thumbnail_payloads_for(const ThumbnailLayout& layout,
                                                         const std::vector<std::string>& photos);
// Entries with the extension "jpg" exactly, tiny thumbnails excluded; 0 for an unreadable folder.
std::uint64_t count_thumbnail_files(const fs::path& dir);

using ThumbPathCache = core::Guarded<core::LruMap<std::string, std::string>>;
ThumbPathCache& thumb_path_cache();

}  // namespace qm::media
