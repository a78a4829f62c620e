/*
 * Turns a batch of photo paths into stored rows in one blocking call: it takes the indexing
 * permit, drops the paths the library already holds unless `redo` names them, and runs the rest
 * through the pipeline. The permit is a local held until the return, so it covers the filter, the
 * writing and the final count. The pipeline's callbacks add to local counters, which feed the
 * progress reports and the closing total.
 */
#include "service/indexing/automatic/incremental_embed.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_set>

#include "bridge/watch_updates.hpp"
#include "core/governor/background_mode.hpp"
#include "core/governor/duty_cycle.hpp"
#include "core/log/logger.hpp"
#include "core/photo_key.hpp"
#include "core/shared_state.hpp"
#include "db/photo_library.hpp"

namespace qm::service {

namespace {
constexpr std::string_view kLog = "quillmere_lib::ml::embed_task";
}

Result<std::uint64_t> embed_paths(db::PhotoLibrary& db, const std::vector<std::string>& paths,
                                  const EmbedTaskOptions& options, std::uint64_t thumbs,
                                  const CancelToken& token, const std::unordered_set<std::string>& redo,
                                  const db::KnownPhotos* known_before) {
    EmbedRunScope scope(token);
    // `token` may be null; then the global stop flag alone ends the run. The permit wait and the
    // pipeline are both given this test.
    const auto stopped = [&] { return (token && token->load()) || core::embed_stop_requested().load(); };
    if (paths.empty()) return 0;

    bool waited = false;
    const auto permit = [&] {
        // Lives for the wait alone: it is gone when the lambda returns, while the permit stays
        // with the function.
        const PermitRequest asking;  // the vector backfill gives way to a change
        return wait_for_index_permit(stopped, std::chrono::milliseconds(100), [&] {
            waited = true;
            log::info(kLog, "[Embed] 已有索引任务在运行，embed_paths 等待其结束后再增量写入");
        });
    }();
    // A stop can arrive just as the permit is granted, so both are tested; giving up is a result
    // of 0, not an error.
    if (!permit || stopped()) {
        log::info(kLog, "[Embed] embed_paths skipped due to stop flag");
        return 0;
    }
    const std::uint64_t f = paths.size();
    log::info(kLog, "[Embed] embed_paths: {} files", f);
    // The batch's own paths only: the library's other keys are of no use here. The run that held
    // the permit may have written some of them.
    db::KnownPhotos asked;
    if (known_before == nullptr || waited) {
        auto known_result = db.known_or_changed(paths);
        if (known_result) asked = std::move(*known_result);
    }
    const db::KnownPhotos& known = known_before != nullptr && !waited ? *known_before : asked;
    const std::uint64_t k = known.library_rows;
    PipelinePlan plan;
    plan.road = "[Embed]";
    std::unordered_set<std::string> seen;
    // `redo` is looked up by the path as spelled, the library by its key, so a `redo` entry must
    // be spelled as in `paths`. A path listed twice is planned once, at its first place.
    for (const auto& p : paths)
        if ((redo.contains(p) || !known.stored_mtime.contains(core::photo_key(p))) && seen.insert(p).second)
            plan.paths.push_back(p);
    const std::uint64_t n = plan.paths.size();
    if (n == 0) {
        bridge::index_state_embedding(0, f, f, thumbs);
        return 0;
    }
    bridge::index_state_embedding(0, 0, n, thumbs);

    // The batch's thumbnails were made before it (generate_thumbnails_chunked), and a batch of a
    // few photos has nothing to prepare ahead.
    PipelineSettings settings = options.pipeline;
    settings.thumbnails = {};
    settings.lookahead = false;
    plan.job.with_thumbnails = options.with_thumbnails;
    plan.job.embedder = options.embedder;
    plan.job.pace = options.pace;
    plan.job.light_rows = options.light_rows;
    std::uint64_t added = 0, redone = 0;
    plan.on_written = [&](std::span<const std::string>, std::span<const db::PhotoRecord> rows, std::size_t) {
        added += rows.size();
        for (const auto& r : rows) redone += redo.contains(r.file.path) ? 1 : 0;
    };
    plan.after_batch = [&](std::size_t next, const Error*) { bridge::index_state_embedding(added, next, n, thumbs); };
    const PipelineTally tally = run_pipeline(db, plan, settings, stopped);
    for (const auto& failed : tally.failed) log::info(kLog, "[Embed] 跳过无法解码的照片: {}", failed);
    if (tally.job_error) return fail("embed_paths: joining the batch job failed: {}", tally.job_error->message);
    const bool was_stopped = stopped();
    // A photo that was skipped is not in `added`, so a finished run reports n of n to end full: 10
    // planned with 1 skipped gives 9 added, 10 of 10. A stopped run reports what was written.
    bridge::index_state_embedding(added, was_stopped ? added : n, n, thumbs);
    if (was_stopped) log::info(kLog, "[Embed] embed_paths stopped: {} new processed", added);
    else log::info(kLog, "[Embed] embed_paths done: {} new", added);
    // Redone rows were already counted in k: with k = 1000 and 5 rows written, 2 of them redone,
    // the total is 1003.
    bridge::index_state_update(k + added - redone);
    core::trim_working_set();
    return added;
}

}  // namespace qm::service
