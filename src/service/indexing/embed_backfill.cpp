/*
 * Gives photos without a vector their embedding in one run over the batch pipeline.
 * launch_embed_backfill starts a detached thread, which builds the options from the provider and
 * calls run_embed_backfill. That waits for the indexing permit, repairs rows once per process,
 * lists the pending photos and hands them over as a plan. The permit is held until the run
 * returns, while the plan's callbacks keep the count, the shared backfill state and the caller's
 * progress in step.
 */
#include "service/indexing/embed_backfill.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <unordered_set>

#include "core/governor/background_mode.hpp"
#include "core/governor/governor.hpp"
#include "core/log/logger.hpp"
#include "core/shared_state.hpp"
#include "db/photo_library.hpp"
#include "ml/provider.hpp"
#include "ml/engine/embed_batch.hpp"
#include "bridge/watch_updates.hpp"
#include "service/indexing/batch_pipeline.hpp"

namespace qm::service {

namespace {

constexpr std::string_view kLog = "quillmere_lib::ml::embed_task";
constexpr std::string_view kLaunchLog = "quillmere_lib::service::search";

std::atomic<bool>& repair_done() {
    static std::atomic<bool> flag{false};
    return flag;
}

EmbedProgress backfill_value(std::string status, std::string phase, std::uint64_t current, std::uint64_t total,
                             bool running, const Error* error = nullptr) {
    EmbedProgress p;
    if (error != nullptr) p.error = error->message;
    p.status = std::move(status);
    p.phase = std::move(phase);
    p.current = current;
    p.total = total;
    p.is_running = running;
    return p;
}

// Ends the remaking of vectors once no photo is pending that this run did not try (those that
// failed stay pending, as any photo that cannot be embedded does).
void finish_remaking(db::PhotoLibrary& db, const std::unordered_set<std::string>& planned) {
    if (!db.remaking_vectors()) return;
    auto left = db.paths_pending_embedding();
    // If the list cannot be read, the remaking stays open and a later run decides.
    if (!left) return;
    for (const auto& path : *left)
        if (!planned.contains(path)) return;
    if (auto done = db.finish_remaking_vectors(); !done)
        log::warn(kLog, "[Backfill] 记录向量重建完成失败: {}", done.error().message);
    else
        log::info(kLog, "[Backfill] 更换模型后的向量重建已完成");
}

}  // namespace

BackfillOptions app_backfill_options(const ml::EmbeddingProvider& embeddings) {
    BackfillOptions o;
    o.embedder = image_embedder(embeddings);
    // Held by reference: the provider must outlive these options and any run using them.
    o.engine_ready = [&embeddings] { return embeddings.ready(); };
    o.batch_size = [] { return ml::effective_embed_batch(); };
    o.with_thumbnails = true;
    // The two waits add up: the governor's own pause, then 60 ms more while the user is active.
    o.pace = [] {
        core::pace_if_throttled();
        if (core::user_recently_active()) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    };
    o.phase = &core::phase_token();
    o.batch_thread = true;
    return o;
}

Result<std::uint64_t> run_embed_backfill(db::PhotoLibrary& db, const BackfillOptions& options,
                                         const std::function<void(const EmbedProgress&)>& progress,
                                         const CancelToken& token) {
    // Checked before the permit is asked for, so a run without a model never makes other indexing
    // wait.
    if (options.engine_ready && !options.engine_ready()) return 0;
    const auto stopped = [&] { return token && token->load(); };
    EmbedRunScope scope(token);
    const auto permit = wait_for_index_permit(stopped, std::chrono::milliseconds(50));
    if (!permit || stopped()) {
        log::info(kLog, "[Backfill] 已请求停止，跳过回填");
        return 0;
    }
    // The flag is set before the attempt, so a failed repair is not tried again in this process.
    // It has to come before the pending list is read, or the repaired rows would miss this run.
    if (!repair_done().exchange(true)) {
        auto repaired = db.repair();
        if (!repaired) log::warn(kLog, "[Backfill] 退化向量修复失败（不影响后续流程）: {}", repaired.error().message);
        else if (*repaired > 0) log::info(kLog, "[Backfill] 已修复 {} 行退化向量，将纳入本次回填", *repaired);
    }
    auto pending = db.paths_pending_embedding();
    if (!pending) return std::unexpected(pending.error());
    const std::uint64_t total = pending->size();
    if (total == 0) {
        // With nothing planned, a single photo that became pending since the count keeps the
        // remaking open.
        finish_remaking(db, {});
        log::info(kLog, "[Backfill] 无需回填（所有照片已有向量）");
        return 0;
    }
    // Photos this run tries: a run planned before a change of model must not end the remaking.
    std::unordered_set<std::string> planned;
    // Left empty when no remaking is under way; if the model changes during the run, any pending
    // photo then keeps the new remaking open.
    if (db.remaking_vectors()) planned.insert(pending->begin(), pending->end());
    log::info(kLog, "[Backfill] 开始回填 {} 张照片的向量", total);
    // The shared state is touched only once there is work, so the earlier returns leave it as it
    // was.
    bridge::backfill_state_start(total);
    // A size of 0 is raised to 1, so each batch moves the run forward.
    const std::size_t b = std::max<std::size_t>(1, options.batch_size ? options.batch_size() : kDefaultIndexBatch);

    PipelinePlan plan;
    plan.road = "[Backfill]";
    plan.paths = std::move(*pending);
    plan.job.with_thumbnails = options.with_thumbnails;
    plan.job.embedder = options.embedder;
    plan.job.pace = options.pace;
    plan.job.backfill = true;
    plan.keep_stopped_batch = true;  // the work is done: keep it
    std::uint64_t done = 0;
    // The callbacks refer to locals of this function and may run on the pipeline's own thread;
    // that holds because run_pipeline joins it before returning.
    plan.on_written = [&](std::span<const std::string>, std::span<const db::PhotoRecord> rows, std::size_t) {
        done += rows.size();
        log::debug(kLog, "[Backfill] 已回填 {}/{}", done, total);
    };
    // Also called for batches that were not written, so the same count can be reported more than
    // once.
    plan.after_batch = [&](std::size_t, const Error* write_failed) {
        bridge::backfill_state_progress(done);
        if (progress)
            progress(backfill_value(fmt::format("正在完善搜索能力 {}/{}", done, total), "recognize", done, total, true,
                                    write_failed));
    };
    PipelineSettings settings;
    settings.batch_size = [b] { return b; };  // read once per run
    settings.phase = options.phase;
    settings.batch_thread = options.batch_thread;
    bool gave_way = false;
    const PipelineTally tally = run_pipeline(db, plan, settings, [&] {
        if (stopped()) return true;
        // Once set it stays set, even if the waiting request has gone by the next check. The code
        // after the run thus still knows why it ended, and does not take a shortened run for a
        // complete one.
        gave_way = gave_way || permit_requested();
        return gave_way;
    });
    if (tally.job_error) return std::unexpected(*tally.job_error);
    if (tally.stopped && stopped()) log::info(kLog, "[Backfill] 已请求停止，中断回填（已完成 {}/{}）", done, total);
    if (gave_way && !stopped())
        log::info(kLog, "[Backfill] 让位给等待中的自动索引批次（已完成 {}/{}），该批次结束后继续", done, total);
    if (stopped() || gave_way) {
        bridge::backfill_state_stopped(done);
    } else {
        // Only a run that went through its whole plan may end the remaking; after a stop or giving
        // way, planned photos may not have been tried.
        finish_remaking(db, planned);
        bridge::backfill_state_mark_done(done);
        if (progress) progress(backfill_value(fmt::format("搜索能力已就绪（{} 张）", done), "", total, total, false));
    }
    core::trim_working_set();
    return done;
}

void backfill_progress_sink(const EmbedProgress& p) {
    // The per-batch messages carry is_running and are dropped here; only the closing one reaches
    // the log.
    if (!p.is_running) log::info(kLaunchLog, "[Backfill] {}", p.status);
}

void launch_embed_backfill(BackfillTrigger trigger, const ml::EmbeddingProvider& embeddings) {
    // The run blocks its thread for as long as it takes, hence one of its own. Nothing joins it,
    // so the provider captured by reference has to live as long as the thread.
    std::thread([trigger, &embeddings] {
        const bool download = trigger == BackfillTrigger::download;
        log::info(kLaunchLog, "{}", download ? "[Download] 触发向量回填（补齐跳过模型时扫描的照片）"
                                    : trigger == BackfillTrigger::pending_rows ? "[Backfill] 自动索引发现待补向量的照片，触发向量回填"
                                    : trigger == BackfillTrigger::model_changed ? "[Backfill] 图像模型已更换，重新生成全部向量"
                                                                                : "[Backfill] 前端触发向量回填");
        auto token = std::make_shared<std::atomic<bool>>(false);
        auto n = run_embed_backfill(db::PhotoLibrary::shared(), app_backfill_options(embeddings), backfill_progress_sink,
                                    token);
        if (!n) {
            log::warn(kLaunchLog, "[Backfill] 失败: {}", n.error().message);
            // A run that fails after it started the shared state returns without closing it, so
            // the error is marked here.
            bridge::backfill_state_mark_error();
        } else if (*n == 0) {
            log::info(kLaunchLog, "[Backfill] 无需回填");
        } else if (download) {
            log::info(kLaunchLog, "[Backfill] 完成，回填 {} 张照片的向量", *n);
        } else {
            log::info(kLaunchLog, "[Backfill] 完成，回填 {} 张", *n);
        }
    }).detach();
}

}  // namespace qm::service
