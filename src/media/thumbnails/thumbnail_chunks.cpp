#include "media/thumbnails/thumbnail_chunks.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "core/log/logger.hpp"
#include "core/sqlite/task_queue.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "media/thumbnails/thumbnail_scheduler.hpp"
#include "media/thumbnails/thumbnail_task.hpp"

namespace qm::media {

namespace {

constexpr std::string_view kLog = "quillmere_lib::media::thumbnail";

}  // namespace

namespace {

// The photos without a current thumbnail, in sorted order. Each thumbnail is looked at once per
// call: the look opens it.
std::vector<std::string> lacking_thumbnails(const ThumbnailLayout& layout, std::vector<std::string> paths) {
    std::erase_if(paths, [&](const std::string& p) { return thumbnail_is_current(layout.thumbnail_path_for(p), p); });
    std::sort(paths.begin(), paths.end());
    return paths;
}

// `paths`: photos lacking their thumbnails, sorted.
Result<std::uint64_t> submit_and_wait(core::TaskQueue& q, const ThumbnailLayout& layout, std::vector<std::string> paths,
                                      const std::function<bool()>& stop_requested, std::chrono::milliseconds wait,
                                      int silence_limit);

}  // namespace

Result<std::uint64_t> generate_thumbnails_chunked(std::vector<std::string> paths,
                                                  const std::function<bool()>& stop_requested,
                                                  std::chrono::milliseconds wait, int silence_limit) {
    const auto& layout = thumbnail_layout();
    paths = lacking_thumbnails(layout, std::move(paths));
    if (paths.empty()) return 0;
    auto queue = thumbnail_scheduler();
    if (!queue) return fail("thumbnail task scheduler is not initialized");
    return submit_and_wait(*queue, layout, std::move(paths), stop_requested, wait, silence_limit);
}

Result<std::uint64_t> generate_thumbnails_chunked(core::TaskQueue& queue, const ThumbnailLayout& layout,
                                                  std::vector<std::string> paths,
                                                  const std::function<bool()>& stop_requested,
                                                  std::chrono::milliseconds wait, int silence_limit) {
    paths = lacking_thumbnails(layout, std::move(paths));
    if (paths.empty()) return 0;
    return submit_and_wait(queue, layout, std::move(paths), stop_requested, wait, silence_limit);
}

namespace {

Result<std::uint64_t> submit_and_wait(core::TaskQueue& q, const ThumbnailLayout& layout, std::vector<std::string> paths,
                                      const std::function<bool()>& stop_requested, std::chrono::milliseconds wait,
                                      int silence_limit) {
    core::TaskQueue* queue = &q;
    auto events = queue->subscribe();
    const auto run_id = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::set<std::string> waiting;
    std::map<std::string, std::uint64_t> chunk_sizes;
    std::uint64_t submitted = 0, chunk_index = 0, unmade = 0;
    for (std::size_t i = 0; i < paths.size(); i += kThumbnailChunkSize) {
        const std::string key = fmt::format("chunk_{}_{}", std::max<std::int64_t>(0, run_id), chunk_index++);
        std::vector<ThumbnailTaskPayload> items;
        for (std::size_t j = i; j < std::min(paths.size(), i + kThumbnailChunkSize); ++j)
            // An empty BlurHash entry asks the batch to make the hash too.
            items.push_back({paths[j], layout.thumbnail_path_for(paths[j]), std::string(), std::nullopt});
        const std::size_t n = items.size();
        auto outcome = queue->submit(kThumbnailModule, build_thumbnail_batch_submission(key, std::move(items),
                                                                                         std::string(kBackfillGroup)));
        if (!outcome) {
            log::warn(kLog, "[Thumbnail] chunk 批次提交失败: {}", outcome.error().message);
            continue;
        }
        waiting.insert(key);
        chunk_sizes[key] = n;
        submitted += n;
    }
    if (!waiting.empty()) log::debug(kLog, "[Thumbnail] chunk: 等待 {} 张缩略图（{} 批）", submitted, waiting.size());
    int silence = 0;
    while (!waiting.empty()) {
        if (stop_requested && stop_requested()) {
            log::warn(kLog, "[Thumbnail] chunk 等待被停止信号打断（剩余 {} 批）", waiting.size());
            break;
        }
        auto e = events->recv(wait);
        if (!e) {
            // Chunks the queue cannot start (its file refuses writes) would hold the batch until
            // the silence runs out: it goes on without them and meets the same failure itself.
            if (auto refused = queue->start_refusal()) {
                log::warn(kLog, "[Thumbnail] chunk 无法启动，不再等待（剩余 {} 批）: {}", waiting.size(), *refused);
                break;
            }
            if (++silence >= silence_limit) {
                log::warn(kLog, "[Thumbnail] chunk 等待超时（剩余 {} 批）", waiting.size());
                break;
            }
            continue;
        }
        silence = 0;
        using Kind = core::TaskEvent::Kind;
        if (e->kind == Kind::closed) break;
        if (e->kind == Kind::lagged) {
            // Outcomes may have been missed: ask the queue which of our chunks are still there.
            std::erase_if(waiting, [&](const std::string& key) {
                auto live = queue->is_live(kThumbnailModule, key);
                return live && !*live;
            });
            continue;
        }
        // A chunk that will run again keeps waiting; every final outcome ends its wait.
        const bool final = e->kind == Kind::completed || e->kind == Kind::cancelled || e->kind == Kind::expired ||
                           e->kind == Kind::dead_lettered || (e->kind == Kind::failed && !e->will_retry);
        if (final && waiting.erase(e->key) && e->kind != Kind::completed) unmade += chunk_sizes[e->key];
    }
    // A chunk still waiting counts as five photos, whatever its size; one that ended without
    // completing made none.
    const std::uint64_t still = waiting.size() * kThumbnailChunkSize + unmade;
    return submitted > still ? submitted - still : 0;
}

}  // namespace

}  // namespace qm::media
