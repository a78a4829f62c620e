/*
 * Indexes a given list of paths instead of scanning folders, and keeps no checkpoint. It waits for
 * the embed task lock, drops paths the library already holds unless they are to be redone, and
 * takes the rest in batches: phase turn, batch job, write, progress, pause. A stop is looked for
 * between these steps, and batches already written stay written.
 */
#include "service/indexing/incremental_embed.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_set>

#include "bridge/watch_updates.hpp"
#include "core/background_mode.hpp"
#include "core/duty_cycle.hpp"
#include "core/logger.hpp"
#include "core/photo_key.hpp"
#include "core/shared_state.hpp"
#include "db/photo_library.hpp"

namespace qm::service {

namespace {
constexpr std::string_view kLog = "quillmere_lib::ml::embed_task";
}

Result<std::uint64_t> embed_paths(db::PhotoLibrary& db, const std::vector<std::string>& paths,
                                  const EmbedTaskOptions& options, std::uint64_t thumbs,
                                  const CancelToken& token, const std::unordered_set<std::string>& redo) {
    // Registered before the wait for the lock, so request_embed_stop also reaches a call that is
    // still queued.
    EmbedRunScope scope(token);
    // Either the run's own token, which may be null, or the process-wide flag stops the run.
    const auto stopped = [&] { return (token && token->load()) || core::embed_stop_requested().load(); };
    if (paths.empty()) return 0;

    std::optional<core::AsyncMutex::Guard> permit;
    bool told = false;
    // Polls instead of blocking so that a stop is noticed within about 100 ms; the permit is then
    // held until the function returns.
    while (!(permit = core::embed_task_lock().try_lock())) {
        if (!told) log::info(kLog, "[Embed] 已有索引任务在运行，embed_paths 等待其结束后再增量写入");
        told = true;
        if (stopped()) {
            log::info(kLog, "[Embed] embed_paths skipped due to stop flag");
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A stop can arrive between the last poll and getting the lock.
    if (stopped()) {
        log::info(kLog, "[Embed] embed_paths skipped due to stop flag");
        return 0;
    }
    const std::uint64_t f = paths.size();
    log::info(kLog, "[Embed] embed_paths: {} files", f);
    auto known_result = db.load_known_image_ids();
    // If the known ids cannot be read the set is empty: each distinct path then counts as new, and
    // k is 0.
    const auto known = known_result ? std::move(*known_result) : std::unordered_set<std::string>{};
    const std::uint64_t k = known.size();
    std::vector<std::string> fresh;
    std::unordered_set<std::string> seen;
    // Paths in redo pass even when known, and a repeated path is queued once. With A and C known
    // and C in redo, the list A, B, B, C leaves B, C.
    for (const auto& p : paths)
        if ((redo.contains(p) || !known.contains(core::photo_key(p))) && seen.insert(p).second) fresh.push_back(p);
    const std::uint64_t n = fresh.size();
    if (n == 0) {
        bridge::index_state_embedding(0, f, f, thumbs);
        return 0;
    }
    bridge::index_state_embedding(0, 0, n, thumbs);

    BatchJobOptions job;
    job.with_thumbnails = options.with_thumbnails;
    job.embedder = options.embedder;
    job.pace = options.pace;
    if (options.light_rows) {
        // The blur scores are offered as soon as the light rows are in, and again after the full
        // write below.
        job.light_rows = [&options](std::span<const db::PhotoRecord> rows) {
            options.light_rows(rows);
            if (options.blur_scores != nullptr) (void)options.blur_scores->rows_written(rows);
        };
    }
    // At least 1, since a step of 0 would never advance the loop.
    const std::size_t b = std::max<std::size_t>(1, options.batch_size ? options.batch_size() : 16);
    std::optional<core::DutyCycleThrottle> throttle;
    if (options.duty_cycle) throttle.emplace();
    std::uint64_t added = 0, redone = 0;
    for (std::size_t s = 0; s < n; s += b) {
        if (stopped()) break;
        // Scoped to one iteration: the turn is held through the write and the pause, then given up
        // before the next batch asks for its own.
        std::optional<core::PhaseGuard> turn;
        if (options.phase != nullptr) {
            turn = options.phase->wait_for_phase(core::BackgroundPhase::Index, stopped);
            if (!turn) break;
        }
        // The last batch may be short: 20 photos in steps of 16 run as [0, 16) and [16, 20).
        const std::size_t e = std::min<std::size_t>(s + b, n);
        const std::vector<std::string> chunk(fresh.begin() + static_cast<std::ptrdiff_t>(s),
                                             fresh.begin() + static_cast<std::ptrdiff_t>(e));
        BatchOutcome outcome;
        // Fills outcome by reference, so outcome is read only after the job has been run or
        // joined.
        auto work = [&] { outcome = embed_batch_job(chunk, job); };
        if (job.embedder.prepare) job.embedder.prepare();
        if (options.batch_thread) {
            if (auto ran = run_on_batch_thread(work); !ran)
                return fail("embed_paths: joining the batch job failed: {}", ran.error().message);
        } else {
            work();
        }
        for (const auto& failed : outcome.failed) log::info(kLog, "[Embed] 跳过无法解码的照片: {}", failed);
        if (stopped()) break;  // this chunk is not written
        drop_vanished_photos(outcome.records);
        if (!outcome.records.empty()) {
            // A failed write is logged and its photos are left out of added, but the loop goes on
            // with the next batch.
            if (auto w = db.add_photos(outcome.records); w) {
                added += outcome.records.size();
                for (const auto& r : outcome.records) redone += redo.contains(r.path) ? 1 : 0;
                if (options.blur_scores != nullptr) (void)options.blur_scores->rows_written(outcome.records);
            } else {
                log::warn(kLog, "[Embed] embed_paths 写入失败，本批不计数: {}", w.error().message);
            }
        }
        // The position e also covers photos that failed, so it can run ahead of added.
        bridge::index_state_embedding(added, e, n, thumbs);
        if (throttle) {
            const auto pause = throttle->pause();
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
        }
    }
    const bool was_stopped = stopped();
    bridge::index_state_embedding(added, was_stopped ? added : n, n, thumbs);
    if (was_stopped) log::info(kLog, "[Embed] embed_paths stopped: {} new processed", added);
    else log::info(kLog, "[Embed] embed_paths done: {} new", added);
    // Redone photos are taken off because k already holds them: 100 known and 10 written, 3 of
    // them redone, give 107.
    bridge::index_state_update(k + added - redone);
    core::trim_working_set();
    return added;
}

}  // namespace qm::service
