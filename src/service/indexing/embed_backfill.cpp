#include "service/indexing/embed_backfill.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "core/background_mode.hpp"
#include "core/governor.hpp"
#include "core/logger.hpp"
#include "core/shared_state.hpp"
#include "db/photo_library.hpp"
#include "ml/provider.hpp"
#include "ml/embed_batch.hpp"
#include "bridge/watch_updates.hpp"

namespace qm::service {

namespace {

constexpr std::string_view kLog = "quillmere_lib::ml::embed_task";
constexpr std::string_view kLaunchLog = "quillmere_lib::service::search";
constexpr std::size_t kDefaultBatch = 16;

std::atomic<bool>& repair_done() {
    static std::atomic<bool> flag{false};
    return flag;
}

EmbedProgress backfill_value(std::string status, std::string phase, std::uint64_t current, std::uint64_t total,
                             bool running) {
    EmbedProgress p;
    p.status = std::move(status);
    p.phase = std::move(phase);
    p.current = current;
    p.total = total;
    p.is_running = running;
    return p;
}

}  // namespace

void reset_backfill_repair_for_testing() { repair_done().store(false); }

BackfillOptions app_backfill_options(const ml::EmbeddingProvider& embeddings) {
    BackfillOptions o;
    o.embedder = image_embedder(embeddings);
    o.engine_ready = [&embeddings] { return embeddings.ready(); };
    o.batch_size = [] { return ml::effective_embed_batch(); };
    o.with_thumbnails = true;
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
    if (options.engine_ready && !options.engine_ready()) return 0;
    const auto stopped = [&] { return token && token->load(); };
    EmbedRunScope scope(token);
    std::optional<core::AsyncMutex::Guard> permit;
    while (!(permit = core::embed_task_lock().try_lock())) {
        if (stopped()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (stopped()) {
        log::info(kLog, "[Backfill] 已请求停止，跳过回填");
        return 0;
    }
    if (!repair_done().exchange(true)) {
        auto repaired = db.repair();
        if (!repaired) log::warn(kLog, "[Backfill] 退化向量修复失败（不影响后续流程）: {}", repaired.error().message);
        else if (*repaired > 0) log::info(kLog, "[Backfill] 已修复 {} 行退化向量，将纳入本次回填", *repaired);
    }
    auto pending = db.paths_pending_embedding();
    if (!pending) return std::unexpected(pending.error());
    const std::uint64_t total = pending->size();
    if (total == 0) {
        log::info(kLog, "[Backfill] 无需回填（所有照片已有向量）");
        return 0;
    }
    log::info(kLog, "[Backfill] 开始回填 {} 张照片的向量", total);
    bridge::backfill_state_start(total);
    const std::size_t b = std::max<std::size_t>(1, options.batch_size ? options.batch_size() : kDefaultBatch);

    BatchJobOptions job;
    job.with_thumbnails = options.with_thumbnails;
    job.embedder = options.embedder;
    job.pace = options.pace;
    job.backfill = true;
    auto& timings = embed_timings();
    std::uint64_t done = 0;
    const auto write = [&](std::vector<db::PhotoRecord>& records) {
        drop_vanished_photos(records);
        if (records.empty()) return;
        const auto w0 = std::chrono::steady_clock::now();
        if (auto r = db.add_photos(records); r) {
            done += records.size();
            log::debug(kLog, "[Backfill] 已回填 {}/{}", done, total);
        } else {
            log::error(kLog, "[Backfill] 批量写回失败: {}", r.error().message);
        }
        timings.write_ms += elapsed_ms(w0);
    };
    for (std::size_t s = 0; s < total; s += b) {
        if (stopped()) {
            log::info(kLog, "[Backfill] 已请求停止，中断回填（已完成 {}/{}）", done, total);
            break;
        }
        std::optional<core::PhaseGuard> turn;
        if (options.phase != nullptr) {
            turn = options.phase->wait_for_phase(core::BackgroundPhase::Index, stopped);
            if (!turn) continue;  // stopped while refused: the next head ends the run
        }
        const auto batch_start = std::chrono::steady_clock::now();
        const std::vector<std::string> paths(pending->begin() + static_cast<std::ptrdiff_t>(s),
                                             pending->begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(s + b, total)));
        BatchOutcome outcome;
        const auto j0 = std::chrono::steady_clock::now();
        auto work = [&] { outcome = embed_batch_job(paths, job); };
        if (options.embedder.prepare) options.embedder.prepare();
        if (options.batch_thread) {
            if (auto ran = run_on_batch_thread(work); !ran) return std::unexpected(ran.error());
        } else {
            work();
        }
        timings.job_ms += elapsed_ms(j0);
        record_batch_timing(0, static_cast<std::uint32_t>(paths.size()));
        if (stopped()) {
            write(outcome.records);  // the work is done: keep it
            log::info(kLog, "[Backfill] 已请求停止，中断回填（已完成 {}/{}）", done, total);
            break;
        }
        write(outcome.records);
        bridge::backfill_state_progress(done);
        if (progress) progress(backfill_value(fmt::format("正在完善搜索能力 {}/{}", done, total), "recognize", done, total, true));
        timings.wall_ms += elapsed_ms(batch_start);
    }
    if (stopped()) {
        bridge::backfill_state_stopped(done);
    } else {
        bridge::backfill_state_mark_done(done);
        if (progress) progress(backfill_value(fmt::format("搜索能力已就绪（{} 张）", done), "", total, total, false));
    }
    core::trim_working_set();
    return done;
}

void backfill_progress_sink(const EmbedProgress& p) {
    if (!p.is_running) log::info(kLaunchLog, "[Backfill] {}", p.status);
}

void launch_embed_backfill(BackfillTrigger trigger, const ml::EmbeddingProvider& embeddings) {
    std::thread([trigger, &embeddings] {
        const bool download = trigger == BackfillTrigger::download;
        log::info(kLaunchLog, "{}", download ? "[Download] 触发向量回填（补齐跳过模型时扫描的照片）"
                                    : trigger == BackfillTrigger::pending_rows ? "[Backfill] 自动索引发现待补向量的照片，触发向量回填"
                                                                                : "[Backfill] 前端触发向量回填");
        auto token = std::make_shared<std::atomic<bool>>(false);
        auto n = run_embed_backfill(db::PhotoLibrary::shared(), app_backfill_options(embeddings), backfill_progress_sink,
                                    token);
        if (!n) {
            log::warn(kLaunchLog, "[Backfill] 失败: {}", n.error().message);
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
