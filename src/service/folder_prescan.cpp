/*
 * Sizes up a folder before it is indexed. A directory walk collects the photo paths, each path is
 * tested for an existing thumbnail file, and the database tells how many rows it already holds
 * below the folder. The prescan joins these numbers and derives its time estimate from the image
 * count alone, thumbnailed and indexed photos included.
 */
#include "service/folder_prescan.hpp"

#include <cmath>
#include <limits>

#include "core/config.hpp"
#include "db/vector_db.hpp"
#include "media/thumbnail_cache.hpp"
#include "service/photo_discovery.hpp"

namespace qm::service {

SourceImageCounts count_source_images(const std::string& dir, const std::set<std::string>& excluded) {
    WalkState state;
    state.excluded = excluded;
    std::vector<std::string> photos;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return {};
    walk_dir_collect(dir, state, photos);
    SourceImageCounts counts;
    counts.images = photos.size();
    const auto& layout = media::thumbnail_layout();
    for (const auto& p : photos)
        if (fs::exists(layout.thumbnail_path_for(p), ec)) ++counts.thumbnails;
    return counts;
}

std::uint64_t estimated_index_secs(std::uint64_t total_photos) {
    if (total_photos == 0) return 0;
    // A started second counts in full: 11 photos at 5 per second are 2.2, so 3.
    const double secs = std::ceil(static_cast<double>(total_photos) / kPrescanPhotosPerSecond);
    // As a double the limit rounds up to 2^64, and casting a value that large back to an integer
    // would be undefined.
    if (secs >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(secs);
}

PrescanResult prescan_dir(db::VectorDb& db, const std::string& dir) {
    const AppConfig config = core::load_config().value_or(AppConfig{});
    const auto counts = count_source_images(dir, core::excluded_subdirs_for(config.excluded_subdirs, dir));
    PrescanResult out;
    out.dir = dir;
    out.total_photos = counts.images;
    out.already_thumbnailed = counts.thumbnails;
    const std::string one[] = {dir};
    // A failed query leaves the count at its default and the rest of the result stands.
    if (auto rows = db.count_photos_under_dirs(one); rows && !rows->empty()) out.already_indexed = rows->front().count;
    out.estimated_secs = estimated_index_secs(out.total_photos);
    return out;
}

Result<std::vector<DirCount>> get_dir_stats(db::VectorDb& db, std::span<const std::string> dirs) {
    return db.count_photos_under_dirs(dirs);
}

}  // namespace qm::service
