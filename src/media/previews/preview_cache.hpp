// preview_cache: where display previews live and how the folder is kept in bounds.
// One flat folder ("previews" in the data folder); a preview is "p_<key>_<mtime>_<size>.jpg", with
// the thumbnail key of the photo path, the photo's modification time in whole seconds and the
// preview bound, joined to the folder with "/". A changed photo thus never gets an old preview;
// its stale previews are purged when the lookup misses. Previews are written to a hidden temp name that
// no lookup or trim counts (".p_….jpg.tmp-…") and then renamed.
// The trim deletes the oldest ".jpg" files while the folder is above the waterline
// (core::preview_waterline(), lowered under memory pressure) until 4/5 of it remain, and the temp
// files of writers killed before their rename; one trim
// thread at a time (background mode), requests during a trim collapse into one more.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <string_view>

namespace qm::media {

namespace fs = std::filesystem;

std::string preview_key(std::string_view photo_path);
std::optional<std::uint64_t> source_mtime_secs(const fs::path& file);

class PreviewCache {
public:
    explicit PreviewCache(fs::path dir);
    const fs::path& dir() const { return dir_; }

    std::string preview_path_for(std::string_view photo, std::uint64_t mtime_secs, std::uint32_t size) const;
    // The preview of the photo's current modification time and that size, when it exists; a miss
    // purges the photo's previews of other times.
    std::optional<std::string> find_cached_preview(const std::string& photo, std::uint32_t size) const;
    // Deletes the photo's previews whose time is not its current one (all of them when the
    // photo is gone); a name whose time part is no number is kept.
    void purge_stale_previews(const std::string& photo) const;
    // Deletes every preview of the photo, whatever its time (the photo's derived files are removed).
    std::uint64_t remove_photo_previews(const std::string& photo) const;
    // Renames the previews of each photo (from, to) to the other photo path's names, the time and
    // size parts kept (a moved photo keeps its modification time); the number of files renamed.
    std::uint64_t move_photo_previews(std::span<const std::pair<std::string, std::string>> moves) const;
    // One trim pass against `limit` bytes; the number of files deleted.
    std::uint64_t trim(std::uint64_t limit) const;

private:
    fs::path dir_;
    std::string prefix_;  // the folder text and "/"
};

// The process-wide cache under the data folder (the folder is created on first use).
const PreviewCache& preview_cache();
void trigger_preview_cache_trim();
// Deletes every preview of one photo (for the removal of a photo's caches).
std::uint64_t remove_photo_previews(const std::string& photo);
// The same for the process-wide cache: previews follow their photos' moves.
std::uint64_t move_photo_previews(std::span<const std::pair<std::string, std::string>> moves);

}  // namespace qm::media
