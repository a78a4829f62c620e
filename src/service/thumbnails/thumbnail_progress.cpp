/*
 * Turns a run's counts into the progress the UI receives, and fills the thumbnail state from the
 * disk when no run has done so. publish_thumbnail_progress compares each snapshot with g_last, the
 * one state shared between calls, and derives the remaining figures for the bridge.
 * refresh_thumbnail_gen_state goes by files and photos counted on the spot, and leaves a running
 * or already filled state alone.
 */
#include "service/thumbnails/thumbnail_progress.hpp"

#include <mutex>
#include <optional>
#include <thread>

#include "bridge/watch_catalogue.hpp"
#include "bridge/watch_updates.hpp"
#include "core/log/logger.hpp"
#include "db/vec/vec_store.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "media/thumbnails/thumbnail_cache_maintenance.hpp"
#include "service/indexing/thumbnail_totals.hpp"

namespace qm::service {

namespace {

constexpr std::string_view kLog = "quillmere_lib::media::thumbnail";

std::mutex g_last_mutex;
std::optional<ProgressSnapshot> g_last;

}  // namespace

// Without this, a snapshot equal to the last one of an earlier run would be dropped as a repeat.
void reset_thumbnail_progress() {
    std::lock_guard lock(g_last_mutex);
    g_last.reset();
}

void publish_thumbnail_progress(const ProgressSnapshot& s, std::chrono::steady_clock::time_point started_at) {
    {
        std::lock_guard lock(g_last_mutex);
        // The start time is not part of the comparison, so the speed is not refreshed while the
        // counts and status stand still.
        if (g_last && *g_last == s) return;
        g_last = s;
    }
    bridge::ThumbnailProgress p;
    p.done = s.done;
    p.generated = s.generated;
    p.completed = s.completed;
    p.failed = s.failed;
    // Guarded because the counts are unsigned. With 7 of 20 completed, pending is 13 and percent
    // 35; a total of 0 reads as 100 percent.
    p.pending = s.total > s.completed ? s.total - s.completed : 0;
    p.processing = s.processing;
    p.total = s.total;
    p.percent = s.total == 0 ? 100.0F
                             : static_cast<float>(static_cast<double>(s.completed) / static_cast<double>(s.total) * 100.0);
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = now > started_at ? std::chrono::duration<double>(now - started_at).count() : 0.0;
    p.speed_per_sec = static_cast<double>(s.completed) / std::max(elapsed, 0.001);
    p.status = s.status;
    bridge::thumbnail_gen_state_progress(p);
    // Detached so that the publisher does not wait for the disk. A repeated final snapshot has
    // already returned above and starts no second cleanup.
    if (s.done) std::thread([] { media::cleanup_thumbnail_disk_cache(); }).detach();
    log::debug(kLog, "[Thumbnail] Emitting progress: completed={}/{}, processing={}, percent={:.1f}%, status={}",
               s.completed, s.total, s.processing, p.percent, s.status);
}

void refresh_thumbnail_gen_state() {
    const ThumbnailGenState current = bridge::thumbnail_gen_state_watch().get();
    if (current.total != 0 || current.running) return;
    const std::uint64_t count = media::count_thumbnail_files(media::thumbnail_layout().dir());
    const auto store = db::current_vec_store();
    const bool vectors_open = store && *store;
    const std::uint64_t total = disk_photo_total();
    // A total of 0 is passed on only with the vector store open; otherwise it stays without a
    // value, so that zero is not reported as a known total.
    std::optional<std::uint64_t> published;
    if (total > 0 || vectors_open) published = total;
    bridge::thumbnail_gen_state_done(count, published);
    media::enforce_thumbnail_disk_limit(count);
}

}  // namespace qm::service
