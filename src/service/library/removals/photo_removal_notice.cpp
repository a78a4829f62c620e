/*
 * Tells the UI which photos left the library, after moving album covers off them. Covers move
 * first, so the albums sent afterwards already show the new ones. Database failures are logged and
 * never hold back the removal event.
 */
#include "service/library/removals/photo_removal_notice.hpp"

#include <unordered_set>

#include "core/log/logger.hpp"
#include "core/ui_events.hpp"
#include "core/written_event.hpp"
#include "db/album_rows.hpp"
#include "db/photo_lookup.hpp"
#include "records/bridge_store_records.hpp"
#include "records/photos_removed.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::commands::library";

}  // namespace

void announce_photos_removed(db::LibraryDatabase* db, std::span<const std::string> paths) {
    if (paths.empty()) return;
    // The total stays 0 when there is no database or the count fails.
    PhotosRemoved notice{{paths.begin(), paths.end()}, 0};
    bool covers_moved = false;
    if (db != nullptr) {
        const std::unordered_set<std::string> gone(paths.begin(), paths.end());
        if (auto moved = db::move_covers_off(*db, gone)) covers_moved = *moved > 0;
        else log::warn(kLog, "[Albums] 移走已离开照片库的封面失败: {}", moved.error().message);
        // The count is signed, so it is clamped before the cast; -1 would otherwise become a huge
        // total.
        if (auto left = db::count_all_photos(*db)) notice.total = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *left));
        else log::warn(kLog, "[DB] 照片计数失败: {}", left.error().message);
    }
    ui_events::emit_written(kPhotosRemovedEvent, json::written(notice));
    // covers_moved is set only with a database, so past this line `db` is not null.
    if (!covers_moved) return;
    // The same form sync_get_albums answers, so a listener reads it as it reads that answer.
    if (auto albums = db::get_albums(*db)) ui_events::emit("bridge:sync-changed:albums", json::to_value(AlbumsData{std::move(*albums)}));
    else log::warn(kLog, "[Albums] 读取相册失败: {}", albums.error().message);
}

RemovalNotice app_removal_notice() {
    // read_db is asked at each announcement, so a hook made before the database opened still finds
    // it later.
    return [](std::span<const std::string> paths) { announce_photos_removed(db::read_db(), paths); };
}

}  // namespace qm::service
