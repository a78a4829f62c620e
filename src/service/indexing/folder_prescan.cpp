/*
 * Counts what one folder would bring to the index, and how many library photos lie under each of
 * several folders. The prescan makes a single walk whose callbacks fill the result as files turn
 * up, then asks the library for the indexed count and derives the time estimate from the final
 * photo total. The per-folder counts go through a cache keyed by the folder list.
 */
#include "service/indexing/folder_prescan.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/config.hpp"
#include "core/path_rules.hpp"
#include "db/photo_library.hpp"
#include "db/row_maintenance.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "service/library/folders/photo_discovery.hpp"
#include "db/summary_cache.hpp"

namespace qm::service {

// Rounds up, so a started second counts whole: 11 photos at 5 a second are 2.2, answered as 3.
std::uint64_t estimated_index_secs(std::uint64_t total_photos) {
    if (total_photos == 0) return 0;
    const double secs = std::ceil(static_cast<double>(total_photos) / kPrescanPhotosPerSecond);
    // As a double the limit rounds up to 2^64, the first value the cast below cannot represent,
    // hence >= and not >.
    if (secs >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(secs);
}

PrescanResult prescan_dir(db::PhotoLibrary& db, const std::string& dir) {
    // Settings that fail to load fall back to the defaults, so the prescan still answers.
    const AppConfig config = core::load_config().value_or(AppConfig{});
    const auto& layout = media::thumbnail_layout();
    PrescanResult out;
    out.dir = dir;
    out.min_photo_bytes = kMinPhotoBytes;
    // One walk, the indexer's own: its photos, and the images it passes over as too small, so the
    // user is told why a folder holds fewer photos than files.
    WalkState walk;
    walk.excluded = core::excluded_subdirs_for(config.excluded_subdirs, dir);
    walk.too_small = [&](const std::filesystem::path&) { ++out.skipped_small; };
    // The count stays unset until the first such name is met.
    walk.name_not_utf8 = [&](const std::filesystem::path&) { out.skipped_non_utf8 = out.skipped_non_utf8.value_or(0) + 1; };
    if (std::error_code ec; std::filesystem::is_directory(dir, ec)) {
        walk_dir(dir, walk, [&](std::string p) {
            ++out.total_photos;
            std::error_code exists_ec;
            if (std::filesystem::exists(layout.thumbnail_path_for(p), exists_ec)) ++out.already_thumbnailed;
        });
    }
    // The count takes a span of folders, so the one folder is wrapped in an array; a failed count
    // leaves the field as it was.
    const std::string one[] = {dir};
    if (auto rows = db.count_photos_under_dirs(one); rows && !rows->empty()) out.already_indexed = rows->front().count;
    out.estimated_secs = estimated_index_secs(out.total_photos);
    return out;
}

Result<std::vector<DirCount>> get_dir_stats(db::LibraryDatabase* db, std::span<const std::string> dirs) {
    static auto* cache = new db::SummaryCache<std::vector<DirCount>>;  // never freed, as the other summaries'
    std::string key;
    // The NUL after each folder keeps lists apart that join to the same text: {"a", "bc"} and
    // {"ab", "c"} get different keys. The order of the folders is part of the key too.
    for (const auto& d : dirs) key.append(d).push_back('\0');
    return cache->get(db, key, [dirs](db::LibraryDatabase& library) { return db::count_paths_under_dirs(library, dirs); });
}

}  // namespace qm::service
