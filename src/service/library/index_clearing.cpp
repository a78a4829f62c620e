/*
 * Empties the photo index, either whole or for one folder, and clears up what depends on it. Both
 * operations first require an open database and then hold the indexing permit until they return,
 * so no indexing run that takes the same lock can add rows meanwhile. The rows go first;
 * checkpoint, caches, status record and exclusions follow only once that has succeeded.
 */
#include "service/library/index_clearing.hpp"

#include <chrono>
#include <string>

#include "bridge/watch_updates.hpp"
#include "core/logger.hpp"
#include "core/path_rules.hpp"
#include "core/shared_state.hpp"
#include "service/indexing/embed_task.hpp"
#include "service/library/photo_caches.hpp"
#include "service/library/source_status.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::commands::library";

Result<core::AsyncMutex::Guard> indexing_permit() {
    // Tries once and refuses instead of waiting for a run to end. The caller must keep the
    // returned guard in a variable, since the lock is released when it is destroyed.
    auto permit = core::embed_task_lock().try_lock();
    if (!permit) return fail(ErrorCode::busy, "正在索引照片，请先停止索引再清理索引");
    return std::move(*permit);
}

// The largest unit the duration fills, as "12.5ms" or "1.204s".
std::string elapsed_text(std::chrono::nanoseconds d) {
    const double ns = static_cast<double>(d.count());
    // Tested from the largest unit down: 1500 ns fails the first two tests and gives "1.5µs", and
    // 999 ns falls through to "999ns".
    if (ns >= 1e9) return fmt::format("{:.3f}s", ns / 1e9);
    if (ns >= 1e6) return fmt::format("{:.1f}ms", ns / 1e6);
    if (ns >= 1e3) return fmt::format("{:.1f}µs", ns / 1e3);
    return fmt::format("{}ns", d.count());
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
    // Done after the rows are gone, so a failed clear keeps its checkpoint. A missing file is no
    // error, and a failed removal does not fail the call.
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
    auto removed = dir.empty() ? Result<std::vector<std::string>>{} : places.library.delete_by_dir_prefix(dir);
    if (!removed) return std::unexpected(removed.error());
    // Uses the paths the deletion returned, as the rows that named these photos no longer exist.
    for (const auto& path : *removed) remove_photo_caches(places.thumbnails, path);
    remove_source_status(places.database, dir);
    // The rows are already deleted, so a failure here is logged and the caller still gets the
    // count.
    if (auto r = core::remove_dir_exclusions(dir, places.config_dir); !r)
        log::warn(kLog, "[DB] delete_dir_index: 移除排除的子文件夹失败 {}: {}", dir, r.error().message);
    return removed->size();
}

}  // namespace qm::service
