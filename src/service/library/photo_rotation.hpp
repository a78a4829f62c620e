// photo_rotation (service): turning one library photo a quarter turn on disk, for the viewer.
// The path passes photo_scope's checks (scope, regular file, library photo) before anything is
// read; turns of one file take turns (one lock per path); after a turn the photo's thumbnails
// and cache entry go, so they are made again. The file work is media/decode/photo_rotation's.
#pragma once

#include <string>

#include "media/thumbnails/thumbnail_cache.hpp"
#include "platform/error.hpp"
#include "service/library/scope/photo_scope.hpp"

namespace qm::service {

// `direction`: "left" or "right"; anything else is refused.
Result<void> rotate_photo(const LibraryScope& scope, const media::ThumbnailLayout& thumbnails, const std::string& path,
                          const std::string& direction);

}  // namespace qm::service
