#include "service/ocr/ocr_backfill.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "bridge/watch_updates.hpp"
#include "core/governor/background_mode.hpp"
#include "core/governor/background_phase.hpp"
#include "core/config.hpp"
#include "core/governor/fullscreen_watch.hpp"
#include "core/log/logger.hpp"
#include "core/ui_events.hpp"
#include "core/unicode_text.hpp"
#include "db/ocr_rows.hpp"
#include "db/photo_lookup.hpp"
#include "db/sql/library_database.hpp"
#include "ocr/ocr_worker_pool.hpp"
#include "ocr/ocr_engine.hpp"
#include "ocr/ocr_hub.hpp"
#include "service/ocr/absent_photos.hpp"
#include "service/ocr/ocr_backfill_parts.hpp"
#include "service/ocr/ocr_batch.hpp"
#include "service/ocr/ocr_search.hpp"
#include "service/ocr/orphan_texts.hpp"

namespace qm::service {
namespace {

constexpr const char* kLog = "quillmere_lib::service::ocr_search";
constexpr std::size_t kRunBatch = 50;

std::atomic<bool> g_backfill_running{false};
std::atomic<bool> g_run_cancel{false};

std::mutex g_config_mu;
std::function<void()> g_end_hook;
OcrSourceFolders g_source_folders;

void run_end_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_config_mu);
        hook = g_end_hook;
    }
    if (hook) {
        hook();
    } else {
        log::info(kLog, "[OcrSearch] 缩略图空闲补全尚未接入，跳过");
    }
}

Result<std::vector<std::string>> source_folders() {
    OcrSourceFolders folders;
    {
        std::lock_guard lock(g_config_mu);
        folders = g_source_folders;
    }
    if (folders) return folders();
    auto config = core::load_config();
    if (!config) return std::unexpected(config.error());
    return std::move(config->image_dirs);
}

// Paths with text one run's clean-up goes through; the next run goes on from there, so a
// library of any size costs each run a few tens of milliseconds of the database.
constexpr std::uint64_t kOrphanPathsPerRun = 20'000;

// Where the clean-up of the runs goes on; only a run touches it, and runs never overlap.
std::string& orphan_sweep_from() {
    static auto& from = *new std::string;
    return from;
}

// After a run that left nothing to do: every library photo has text, and no batch of the run
// writes any more.
void forget_text_outside_the_library() {
    db::LibraryDatabase* db = db::read_db();
    if (!db) return;
    auto folders = source_folders();
    if (!folders) {
        log::warn(kLog, "[OcrSearch] 读取来源文件夹失败，跳过清理库外 OCR 文字: {}", folders.error().message);
        return;
    }
    auto sweep = forget_texts_outside_source_folders(*db, *folders, orphan_sweep_from(), kOrphanPathsPerRun);
    if (!sweep) {
        log::warn(kLog, "[OcrSearch] 清理库外 OCR 文字失败: {}", sweep.error().message);
        return;
    }
    orphan_sweep_from() = std::move(sweep->next);
    if (sweep->forgotten > 0) log::info(kLog, "[OcrSearch] 已清理 {} 张不在图库中的照片的 OCR 文字", sweep->forgotten);
}

bool disabled_by_environment() {
    const char* v = std::getenv("QUILLMERE_DISABLE_OCR_BACKFILL");
    return v && core::trim_unicode_whitespace(v) == "1";
}

}  // namespace

void set_ocr_backfill_limits(const OcrBackfillLimits& l) { ocr_parts::set_backfill_limits(l); }
void use_test_build_ocr_limits() {
    using std::chrono::milliseconds;
    ocr::OcrPoolOptions pool;
    pool.handshake_timeout = milliseconds(60'000);
    pool.response_timeout = milliseconds(30'000);
    pool.cooldown = milliseconds(1'000);
    pool.idle_ms = 60'000;
    ocr::set_ocr_pool_options(pool);
    set_ocr_backfill_limits({milliseconds(20'000), milliseconds(45'000), milliseconds(1'000), milliseconds(500),
                             milliseconds(2'000)});
}

void set_ocr_backfill_end_hook(std::function<void()> hook) {
    std::lock_guard lock(g_config_mu);
    g_end_hook = std::move(hook);
}
void set_ocr_source_folders(OcrSourceFolders folders) {
    std::lock_guard lock(g_config_mu);
    g_source_folders = std::move(folders);
}
bool ocr_backfill_running() { return g_backfill_running.load(); }

Result<OcrBatchProgress> ocr_counts() {
    db::LibraryDatabase* db = db::read_db();
    if (!db) return fail(ErrorCode::not_ready, "DB 未初始化");
    // The photo count alone: the library's other counts (vectors, favourites) read more rows.
    auto photos = db::count_all_photos(*db);
    if (!photos) return std::unexpected(photos.error());
    // Mended: done counts library photos only; text kept for paths no longer in the library
    // would otherwise hide photos still to do.
    auto done = db::count_library_ocr_photos(*db);
    if (!done) return std::unexpected(done.error());
    return OcrBatchProgress{static_cast<std::uint64_t>(*done), static_cast<std::uint64_t>(*photos),
                            ocr_parts::minus(*photos, *done)};
}

bool ocr_available(const ocr::TextRecogniser& recogniser, const std::filesystem::path& model_dir) {
    // Readiness is never taken back; the files can go after it (a folder cleaned, a drive away).
    return recogniser.ready() && ocr::ocr_models_present(model_dir);
}

Result<OcrStatus> ocr_status() {
    auto counts = ocr_counts();
    if (!counts) return std::unexpected(counts.error());
    return OcrStatus{ocr_available(ocr::text_recogniser(), ocr_model_dir()), counts->total, counts->processed,
                     counts->remaining};
}

Result<OcrBatchProgress> ocr_backfill_batch(std::size_t batch_size) { return ocr_parts::backfill_batch(batch_size, nullptr, nullptr); }

namespace {

// The end of a run that ended done: the state with the library's counts, and the notice when
// the run found text or the user asked for it.
void publish_done(const ocr_parts::RunTrack& track, const std::optional<OcrBatchProgress>& counts, OcrPassStart start) {
    if (counts) bridge::ocr_backfill_state_finished(counts->processed, counts->total);
    else bridge::ocr_backfill_state_progress("done");
    if (track.with_text > 0 || start == OcrPassStart::user)
        ui_events::emit("ocr-backfill-done", {{"photos_with_text", track.with_text}});
}

// A whole-library run between its batches: what it passed over, the library's counts after its
// last batch, the processed count of the batch before (a run that stops moving ends) and what
// it answers.
struct LibraryRun {
    ocr_parts::RunTrack track;  // its passed-over photos are tried again by the next run
    std::optional<OcrBatchProgress> counts;
    std::optional<std::uint64_t> last_processed;
    Result<void> outcome;
    OcrBackfillLimits limits = ocr_parts::backfill_limits();
};

// What a run does after one turn of its loop.
enum class RunStep {
    next,          // another turn
    exiting,       // the application exits: nothing more to publish
    cancelled,     // the user cancelled; the state said so
    failed,        // a batch failed or the engine is not ready: no end state to publish
    library_done,  // every photo of the library is read
    finished,      // what could be read is read (the rest passed over, or no progress)
};

RunStep batch_failed(LibraryRun& run, const Error& error) {
    if (ocr_parts::exiting()) return RunStep::exiting;
    if (ocr::text_recogniser().ready()) {
        bridge::ocr_backfill_state_error();
        run.outcome = std::unexpected(error);
    } else {
        log::info(kLog, "[OcrSearch] OCR 引擎未就绪，整库回填延后（模型就绪后由下次扫描自动重试）");
    }
    return RunStep::failed;
}

// After a batch that answered: the progress shown, and whether the run goes on. A batch that
// moved nothing twice in a row ends the run rather than loop on it.
RunStep after_batch(LibraryRun& run, const OcrBatchProgress& batch, std::size_t selected) {
    if (run.track.announced) bridge::ocr_backfill_state_start(batch.processed, batch.total);
    run.counts = batch;
    if (batch.remaining == 0) return RunStep::library_done;
    if (selected == 0 && (!run.track.passed_over.empty() || ocr_parts::absent_count() > 0)) {
        log::info(kLog, "[OcrSearch] 整库 OCR 回填完成，{} 张照片本次未能读取（OCR worker 失败或文件不在），留待下次回填",
                  std::max(run.track.passed_over.size(), ocr_parts::absent_count()));
        return RunStep::finished;
    }
    if (!run.last_processed || *run.last_processed != batch.processed) {
        run.last_processed = batch.processed;
        return RunStep::next;
    }
    log::warn(kLog, "[OcrSearch] 整库 OCR 回填无进展（processed 停在 {}，剩余 {}），提前结束以避免死循环",
              batch.processed, batch.remaining);
    return RunStep::finished;
}

// One turn: the exit and the cancel looked at, a full-screen application, a refused phase and
// the user's activity waited out, then one batch under the OCR phase.
RunStep run_turn(LibraryRun& run) {
    if (ocr_parts::exiting()) return RunStep::exiting;
    if (g_run_cancel.exchange(false)) {
        bridge::ocr_backfill_state_cancelled();
        log::info(kLog, "[OcrSearch] 整库 OCR 回填已被用户取消");
        return RunStep::cancelled;
    }
    if (core::fullscreen_active()) {
        ocr_parts::wait_unless_exiting(run.limits.fullscreen_wait);
        return RunStep::next;
    }
    auto guard = core::phase_token().enter_phase(core::BackgroundPhase::Ocr);
    if (guard.state() == core::PhaseGuard::State::refused) {
        ocr_parts::wait_unless_exiting(run.limits.phase_retry);
        return RunStep::next;
    }
    ocr_parts::wait_while_user_active_unless_exiting(run.limits.user_idle_wait);
    std::size_t selected = 0;
    auto batch = ocr_parts::backfill_batch(kRunBatch, &run.track, &selected);
    if (!batch) return batch_failed(run, batch.error());
    return after_batch(run, *batch, selected);
}

// The end of a run: the state it leaves, the text of photos gone from the library once every
// photo is read, and the idle fill-in after it (none on the exit, no state for a window that
// closes).
Result<void> end_run(LibraryRun& run, RunStep end, OcrPassStart start) {
    if (end == RunStep::exiting) {
        log::info(kLog, "[OcrSearch] 应用退出，整库 OCR 回填已停止");
        g_backfill_running.store(false);
        return {};
    }
    // While the run's flag is up: no second run starts beside it, and the exit waits for it.
    if (end == RunStep::library_done) forget_text_outside_the_library();
    // A cancelled run said so when it stopped; one that read nothing has no more to say.
    if (end == RunStep::cancelled) {
        if (run.track.announced) bridge::ocr_backfill_state_progress("cancelled");
    } else if (end != RunStep::failed) {
        publish_done(run.track, run.counts, start);
    }
    g_backfill_running.store(false);
    core::trim_working_set();
    run_end_hook();
    return run.outcome;
}

}  // namespace

Result<void> ocr_backfill_library(OcrPassStart start) {
    if (ocr_parts::exiting()) return {};
    if (disabled_by_environment()) {
        log::info(kLog, "[OcrSearch] QUILLMERE_DISABLE_OCR_BACKFILL=1，整库 OCR 回填跳过");
        return {};
    }
    bool expected = false;
    if (!g_backfill_running.compare_exchange_strong(expected, true)) {
        log::info(kLog, "[OcrSearch] 整库 OCR 回填已在运行中，忽略本次启动请求");
        return {};
    }
    ocr_parts::switches().batch_cancel.store(false);
    g_run_cancel.store(false);
    log::info(kLog, "[OcrSearch] 整库 OCR 回填开始");
    LibraryRun run;
    RunStep step = RunStep::next;
    while (step == RunStep::next) step = run_turn(run);
    return end_run(run, step, start);
}

void start_ocr_backfill(OcrPassStart start) {
    // A thread of its own at normal priority: the pool's children inherit its nice value.
    std::thread([start] {
        ::pthread_setname_np(::pthread_self(), "ocr-backfill");
        if (auto r = ocr_backfill_library(start); !r) log::warn(kLog, "[OcrSearch] 整库 OCR 回填失败: {}", r.error().message);
    }).detach();
}

void cancel_ocr_backfill() {
    ocr_parts::switches().batch_cancel.store(true);
    g_run_cancel.store(true);
    log::info(kLog, "[OcrSearch] 已收到取消请求，将在当前照片处理完后中断整库回填");
}

void stop_ocr_backfill_for_exit() {
    ocr_parts::begin_exit();
    ocr_parts::switches().batch_cancel.store(true);
    g_run_cancel.store(true);
    ocr::stop_ocr_worker_pools();
}

bool ocr_backfill_busy() {
    return g_backfill_running.load() || ocr_parts::switches().batches.load() > 0 ||
           ocr_parts::switches().photo_threads.load() > 0 || ocr::ocr_worker_threads_running();
}

}  // namespace qm::service
