#include "service/library/photo_caches.hpp"

#include "media/thumbnails/blurhash_cache.hpp"
#include "media/previews/preview_cache.hpp"

#include <algorithm>
#include <filesystem>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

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

void move_photo_caches(const media::ThumbnailLayout& layout, std::span<const db::PhotoMove> moves) {
    namespace fs = std::filesystem;
    const auto now = fs::file_time_type::clock::now();
    std::unordered_set<std::string> froms;
    for (const auto& m : moves) froms.insert(m.from);
    const bool chained = std::any_of(moves.begin(), moves.end(), [&](const auto& m) { return froms.contains(m.to); });
    // Files and hashes are all taken before any is placed, so a chain or a swap keeps each photo's own.
    std::vector<std::pair<fs::path, fs::path>> files;
    std::vector<std::pair<std::string, std::string>> hashes, previews;
    auto& blurhashes = media::blurhash_cache();
    for (const auto& m : moves) {
        for (const auto& [from, to] : {std::pair{layout.thumbnail_path_for(m.from), layout.thumbnail_path_for(m.to)},
                                       std::pair{layout.tiny_thumbnail_path_for(m.from), layout.tiny_thumbnail_path_for(m.to)},
                                       std::pair{layout.legacy_thumbnail_path_for(m.from), layout.legacy_thumbnail_path_for(m.to)}}) {
            std::error_code ec;
            if (!chained) {
                files.emplace_back(from, to);
                continue;
            }
            const fs::path parked = from + ".moving";
            fs::rename(from, parked, ec);
            if (!ec) files.emplace_back(parked, to);
        }
        if (auto hash = blurhashes.get(m.from)) hashes.emplace_back(m.to, std::move(*hash));
        blurhashes.erase(m.from);
        media::thumb_path_cache().with([&](auto& cache) {
            cache.erase(m.from);
            cache.erase(m.to);
        });
        previews.emplace_back(m.from, m.to);
    }
    for (const auto& [from, to] : files) {
        std::error_code ec;
        fs::rename(from, to, ec);
        if (!ec) fs::last_write_time(to, now, ec);
    }
    for (auto& [to, hash] : hashes) blurhashes.insert(to, std::move(hash));
    if (&layout == &media::thumbnail_layout()) media::move_photo_previews(previews);
}

}  // namespace qm::service
