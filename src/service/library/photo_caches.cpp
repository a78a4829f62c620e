#include "service/library/photo_caches.hpp"

#include "media/blurhash_cache.hpp"
#include "media/preview_cache.hpp"

#include <filesystem>
#include <string>

namespace qm::service {

void remove_photo_caches(const media::ThumbnailLayout& layout, std::string_view photo_path) {
    std::error_code ec;
    for (const std::string& file : {layout.thumbnail_path_for(photo_path), layout.tiny_thumbnail_path_for(photo_path),
                                    layout.legacy_thumbnail_path_for(photo_path)})
        std::filesystem::remove(file, ec);
    media::thumb_path_cache().with([&](auto& cache) { cache.erase(std::string(photo_path)); });
    // The placeholder was made from the old pixels: a turned photo, or a new one saved at this
    // path, would show it until a thumbnail job happened to write a new one.
    media::blurhash_cache().erase(std::string(photo_path));
    // Display previews live beside the data folder's thumbnails only; a layout of another folder
    // (tests, tools) has none.
    if (&layout == &media::thumbnail_layout()) media::remove_photo_previews(std::string(photo_path));
}

void remove_photo_caches(std::string_view photo_path) { remove_photo_caches(media::thumbnail_layout(), photo_path); }

}  // namespace qm::service
