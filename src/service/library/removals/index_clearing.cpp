/*
 * Takes photos out of the index, all at once or by folder, and counts those that no source folder
 * holds. Where source folders overlap, stored paths are compared by normalized key with the
 * folders in the settings, so a photo that another folder still lists stays. Rows go first, then
 * the photos' caches, then the UI is told. Clearing everything and deleting one folder need the
 * embedding lock and refuse at once when it is taken. Areas noted in the database let an
 * interrupted removal be finished later by the same rule.
 */
#include "service/library/removals/index_clearing.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include <fmt/ranges.h>

#include "bridge/watch_updates.hpp"
#include "core/log/logger.hpp"
#include "core/config.hpp"
#include "core/path_rules.hpp"
#include "db/row_maintenance.hpp"
#include "core/shared_state.hpp"
#include "service/library/embed_checkpoint.hpp"
#include "service/library/photo_caches.hpp"
#include "service/library/removals/photo_removal_notice.hpp"
#include "service/library/removals/removal_journal.hpp"
#include "service/library/folders/source_status.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::commands::library";

// Tries the lock without waiting, so the user gets a busy error instead of a call that hangs until
// indexing ends. The guard moves to the caller, which keeps it in a local until it returns: no
// other holder of this lock can start while rows are being removed.
Result<core::AsyncMutex::Guard> indexing_permit() {
    auto permit = core::embed_task_lock().try_lock();
    if (!permit) return fail(ErrorCode::busy, "正在索引照片，请先停止索引再清理索引");
    return std::move(*permit);
}

// The largest unit the duration fills, as "12.5ms" or "1.204s".
std::string elapsed_text(std::chrono::nanoseconds d) {
    // The unit is picked before rounding, so 999960 ns prints as 1000.0µs and not as 1.0ms.
    const double ns = static_cast<double>(d.count());
    if (ns >= 1e9) return fmt::format("{:.3f}s", ns / 1e9);
    if (ns >= 1e6) return fmt::format("{:.1f}ms", ns / 1e6);
    if (ns >= 1e3) return fmt::format("{:.1f}µs", ns / 1e3);
    return fmt::format("{}ns", d.count());
}

// Strictly below: the slash test keeps /a/bc out of /a/b, and a folder's own key is not below
// itself. An empty folder key has every non-empty path below it.
bool below_key(std::string_view path_key, std::string_view folder_key) {
    return path_key.size() > folder_key.size() && path_key.starts_with(folder_key) &&
           (folder_key.empty() || path_key[folder_key.size()] == '/');
}

}  // namespace

namespace {

// The photos no source folder of `config` holds (`leaving` aside), of those below one of
// `area_keys` (none: of every photo).
Result<std::vector<std::string>> unheld_photos(const IndexPlaces& places, const std::vector<std::string>* area_keys,
                                               const AppConfig& config, std::string_view leaving) {
    if (places.database == nullptr) return fail(ErrorCode::not_ready, "relational_db 未初始化");
    const std::string leaving_key = leaving.empty() ? std::string() : core::normalize_path(leaving);
    struct Holder {
        std::string key;
        std::set<std::string> excluded;
    };
    std::vector<Holder> holders;
    for (const auto& folder : config.image_dirs) {
        std::string key = core::normalize_path(folder);
        // The folder being removed may still be in the settings; if it were not skipped here, its
        // photos would count as held by it and stay.
        if (folder.empty() || key == leaving_key) continue;
        holders.push_back({std::move(key), core::excluded_subdirs_for(config.excluded_subdirs, folder)});
    }
    auto all = db::get_all_paths(*places.database);
    if (!all) return std::unexpected(all.error());
    std::vector<std::string> unheld;
    for (auto& path : *all) {
        const std::string pk = core::normalize_path(path);
        // A null pointer means no limit by area; an empty list would let no photo through.
        if (area_keys != nullptr &&
            std::none_of(area_keys->begin(), area_keys->end(), [&](const std::string& k) { return below_key(pk, k); }))
            continue;
        // One folder is enough to hold a photo, and exclusions count per folder: when /p excludes
        // /p/x but /p/x is a source itself, /p/x/1.jpg is still held by /p/x.
        const bool held = std::any_of(holders.begin(), holders.end(), [&](const Holder& h) {
            return below_key(pk, h.key) && !core::is_excluded(h.excluded, pk);
        });
        if (!held) unheld.push_back(std::move(path));
    }
    return unheld;
}

// Those photos out of the index with their caches; the UI hears of them.
Result<std::vector<std::string>> remove_unheld(const IndexPlaces& places, const std::vector<std::string>& area_keys,
                                               const AppConfig& config, std::string_view leaving) {
    auto gone = unheld_photos(places, &area_keys, config, leaving);
    if (!gone || gone->empty()) return gone;
    // A failed delete returns here with the caches and the UI untouched, so thumbnails are dropped
    // only after the index has let go of the photos.
    if (auto done = places.library.delete_photos(*gone); !done) return std::unexpected(done.error());
    for (const auto& path : *gone) remove_photo_caches(places.thumbnails, path);
    announce_photos_removed(places.database, *gone);
    return gone;
}

}  // namespace

Result<std::vector<std::string>> remove_unheld_photos(const IndexPlaces& places, std::span<const std::string> areas,
                                                      const AppConfig& config, std::string_view leaving) {
    std::vector<std::string> area_keys;
    // An empty area is dropped because its key could have every photo below it; when no area is
    // left, nothing is removed.
    for (const auto& a : areas)
        if (!a.empty()) area_keys.push_back(core::normalize_path(a));
    if (area_keys.empty()) return std::vector<std::string>();
    return remove_unheld(places, area_keys, config, leaving);
}

Result<std::vector<std::string>> finish_noted_removals(const IndexPlaces& places) {
    if (places.database == nullptr) return fail(ErrorCode::not_ready, "relational_db 未初始化");
    auto noted = noted_removal_areas(*places.database);
    if (!noted) return std::unexpected(noted.error());
    if (noted->empty()) return std::vector<std::string>();
    // A folder the user removed stays removed whatever the settings say now, but a folder listed
    // again (or whose exclusion was taken back) holds its photos: that is what the settings tell.
    auto config = core::load_config(places.config_dir);
    if (!config) return fail(ErrorCode::not_ready, "读取设置失败，暂不完成上次中断的移除: {}", config.error().message);
    // No leaving folder is passed: a noted folder that is in the settings again counts as a holder
    // and keeps its photos.
    auto gone = remove_unheld_photos(places, *noted, *config);
    if (!gone) return gone;
    // The notes go last. An error before this point keeps them for another try, and if clearing
    // them fails, a repeat takes only photos that are still unheld.
    if (auto cleared = clear_removal_areas(*places.database, *noted); !cleared)
        log::warn(kLog, "[DB] 清除已完成的移除记录失败: {}", cleared.error().message);
    log::info(kLog, "[DB] 启动清理: 完成上次中断的移除 {}，移除 {} 张照片", fmt::join(*noted, ", "), gone->size());
    return gone;
}

// Neither an area nor a leaving folder is given, so every stored photo is tested against the
// settings as they stand. Nothing is removed.
Result<std::uint64_t> count_photos_outside_sources(const IndexPlaces& places, const AppConfig& config) {
    auto unheld = unheld_photos(places, nullptr, config, {});
    if (!unheld) return std::unexpected(unheld.error());
    return unheld->size();
}

namespace {

// The photos below `dir` that no other source folder holds. A folder inside another one, or
// one holding another, shares photos with it: those stay in the library with the folder that
// still lists them (unless it excludes them), or they would vanish until the next start.
Result<std::vector<std::string>> remove_photos_below(const IndexPlaces& places, std::string_view dir) {
    const std::string key = core::normalize_path(dir);
    const AppConfig config = core::load_config(places.config_dir).value_or(AppConfig{});
    // Keys /p and /p/2024 overlap, so removing either one is shared and needs a test per photo.
    // With /p and /q there is no overlap, and the whole prefix can go in one call.
    const bool shared = std::any_of(config.image_dirs.begin(), config.image_dirs.end(), [&](const std::string& other) {
        const std::string other_key = core::normalize_path(other);
        return !other.empty() && other_key != key && (below_key(other_key, key) || below_key(key, other_key));
    });
    if (!shared) {
        auto removed = places.library.delete_by_dir_prefix(dir);
        if (removed) {
            for (const auto& path : *removed) remove_photo_caches(places.thumbnails, path);
            announce_photos_removed(places.database, *removed);
        }
        return removed;
    }
    const std::string area(dir);
    // `dir` is both the area to search and the folder left out of the holders. This call also
    // drops the caches and tells the UI, so neither is repeated here as in the branch above.
    auto gone = remove_unheld_photos(places, std::span<const std::string>(&area, 1), config, dir);
    if (gone) log::info(kLog, "[VectorDb] delete_by_dir_prefix: 移除 {} 条 {}（其余仍属其他来源文件夹）", gone->size(), dir);
    return gone;
}

}  // namespace

IndexPlaces app_index_places() {
    return {db::PhotoLibrary::shared(), db::read_db(), embed_checkpoint_path(), media::thumbnail_layout(),
            platform::config_dir()};
}

Result<std::uint64_t> clear_all_index(const IndexPlaces& places) {
    const auto began = std::chrono::steady_clock::now();
    if (places.database == nullptr) return fail(ErrorCode::not_ready, "relational_db 未初始化");
    auto permit = indexing_permit();
    if (!permit) return std::unexpected(permit.error());
    auto count = places.library.clear_all();
    if (!count) return std::unexpected(count.error());
    std::error_code ec;
    // Reached only once the index is cleared. The error code is not looked at: a checkpoint that
    // is already gone is no failure.
    std::filesystem::remove(places.checkpoint, ec);
    log::info(kLog, "[DB] clear_all_index removed {} records, elapsed={}", *count,
              elapsed_text(std::chrono::steady_clock::now() - began));
    bridge::index_state_cleared();
    return *count;
}

Result<std::uint64_t> delete_dir_index(const IndexPlaces& places, std::string_view dir) {
    if (places.database == nullptr) return fail(ErrorCode::not_ready, "relational_db 未初始化");
    auto permit = indexing_permit();
    if (!permit) return std::unexpected(permit.error());
    // An empty text names no folder, though its key and "/" begin every stored path.
    auto removed = dir.empty() ? Result<std::vector<std::string>>{} : remove_photos_below(places, dir);
    if (!removed) return std::unexpected(removed.error());
    // The photos are out of the index from here on, so the failures below are only logged;
    // returning an error would hide the count and suggest that nothing was removed.
    remove_source_status(places.database, dir);
    if (auto r = core::remove_dir_exclusions(dir, places.config_dir); !r)
        log::warn(kLog, "[DB] delete_dir_index: 移除排除的子文件夹失败 {}: {}", dir, r.error().message);
    const std::string folder(dir);
    // The removal is complete, so its note goes too; left in place, finish_noted_removals would
    // take the folder up again.
    if (auto c = clear_removal_areas(*places.database, std::span<const std::string>(&folder, 1)); !c)
        log::warn(kLog, "[DB] delete_dir_index: 清除移除记录失败 {}: {}", dir, c.error().message);
    // Counts only the photos taken out, not those that stayed with another source folder.
    return removed->size();
}

Result<std::uint64_t> dedup_photo_records(db::PhotoLibrary& library) { return library.dedup_image_records(); }

}  // namespace qm::service
