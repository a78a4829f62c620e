/*
 * Empties the thumbnail folder and reads its statistics, keeping the generation state and the UI
 * in step with a clear. The order in a clear matters: refuse during a purge, ask a running
 * generation to stop, move the files away, then publish the new count.
 */
#include "service/thumbnails/thumbnail_cache_commands.hpp"

#include "bridge/watch_updates.hpp"
#include "core/log/logger.hpp"
#include "core/ui_events.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "media/thumbnails/thumbnail_cache_maintenance.hpp"
#include "service/thumbnails/thumbnail_generation.hpp"

namespace qm::service {

namespace {

constexpr std::string_view kLog = "quillmere_lib::media::thumbnail";

}  // namespace

std::uint64_t clear_thumbnail_cache() { return clear_thumbnail_cache(media::thumbnail_layout().dir()); }

std::uint64_t clear_thumbnail_cache(const std::filesystem::path& dir) {
    // Returning here, before the cancel, leaves a running generation untouched when the clear is
    // refused.
    if (media::thumbnail_purge_running()) {
        log::info(kLog, "[ThumbnailCache] 清除请求被忽略：上一轮后台清理仍在进行");
        return 0;
    }
    // The stop is requested, not awaited; the run winds down on its own thread.
    if (cancel_thumbnail_generation()) bridge::thumbnail_gen_state_cancelled();
    const std::uint64_t n =
        media::clear_thumbnail_files(dir, [] { ui_events::emit("thumbnail-purge-finished", nullptr); });
    bridge::thumbnail_gen_state_started(media::count_thumbnail_files(dir));  // the count alone
    ui_events::emit("thumbnail-cache-cleared", nullptr);
    return n;
}

ThumbnailCacheStats get_thumbnail_cache_stats() { return media::thumbnail_cache_stats(media::thumbnail_layout().dir()); }

}  // namespace qm::service
