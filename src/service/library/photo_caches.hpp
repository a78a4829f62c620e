// photo_caches: forgetting what the thumbnail cache made from one photo once the photo is gone or
// changed (deleted, purged, rotated, taken out of the index): its thumbnail, tiny thumbnail and
// old-format thumbnail files, its THUMB_PATH_CACHE entry, its BlurHash and, for the data
// folder's layout, its display previews, so the next request makes new ones.
// Failures to delete are ignored (a file already gone is the goal). Safe from any thread.
#pragma once

#include <span>
#include <string_view>

#include "db/vec/vec_store.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"

namespace qm::service {

void remove_photo_caches(const media::ThumbnailLayout& layout, std::string_view photo_path);
void remove_photo_caches(std::string_view photo_path);  // the data folder's cache

// A renamed or moved photo keeps what was made from it: its thumbnail files take the new path's
// names (dated now, since the move changed the photo's status time, which would make them look
// older than the photo), its BlurHash and, for the data folder's layout, its previews follow,
// and its THUMB_PATH_CACHE entry goes. A file that cannot be renamed is made again on request.
void move_photo_caches(const media::ThumbnailLayout& layout, std::span<const db::PhotoMove> moves);

}  // namespace qm::service
