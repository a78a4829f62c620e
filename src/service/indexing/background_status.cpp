/*
 * Turns the backfill, indexing and thumbnail states into one status line and a yes-or-no busy
 * answer. The overloads with parameters hold the rules; those without take the process-wide
 * readings first.
 */
#include "service/indexing/background_status.hpp"

#include <cmath>

#include <fmt/format.h>

#include "bridge/watch_catalogue.hpp"
#include "core/shared_state.hpp"

namespace qm::service {

std::optional<std::string> index_status_text(const BackfillState& backfill, bool embed_lock_held,
                                             const IndexState& index, const ThumbnailGenState& thumbnails) {
    if (backfill.running) return fmt::format("正在完善搜索数据 {}/{}", backfill.done, backfill.total);
    if (embed_lock_held) {
        // Holding the lock is enough to count as indexing, but the counter needs a known total: 3
        // of 10 shows as 3/10, while a total of 0 falls through to the plain text.
        if (index.auto_index_status == AutoIndexStatus::embedding && index.auto_index_total != 0)
            return fmt::format("正在索引照片 {}/{}", index.auto_index_current, index.auto_index_total);
        return std::string("正在索引照片");
    }
    // Rounding first sends halves up: 42.5 shows as 43, where the format alone would give 42.
    if (thumbnails.running) return fmt::format("正在生成缩略图 {:.0f}%", std::round(thumbnails.percent));
    return std::nullopt;
}

bool exit_busy_check(const BackfillState& backfill, bool embed_lock_held, const ThumbnailGenState& thumbnails) {
    return embed_lock_held || thumbnails.running || backfill.running;
}

std::optional<std::string> index_status_text() {
    const auto backfill = bridge::backfill_state_watch().get();
    // A running backfill decides the text alone, so the lock is not probed.
    if (backfill.running) return index_status_text(backfill, false, {}, {});
    const bool held = core::embed_task_lock().is_locked();
    return index_status_text(backfill, held, bridge::index_state_watch().get(),
                             bridge::thumbnail_gen_state_watch().get());
}

bool exit_busy_check() {
    return core::embed_task_lock().is_locked() || bridge::thumbnail_gen_state_watch().get().running ||
           bridge::backfill_state_watch().get().running;
}

}  // namespace qm::service
