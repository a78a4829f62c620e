#include "service/indexing/pipeline_run.hpp"

#include <algorithm>
#include <cassert>
#include <system_error>
#include <thread>
#include <utility>

#include "core/env_switches.hpp"
#include "core/governor/background_mode.hpp"
#include "core/log/logger.hpp"
#include "db/photo_library.hpp"
#include "service/indexing/pipeline_stops.hpp"

namespace qm::service {

namespace {

constexpr std::string_view kLog = "quillmere_lib::ml::embed_task";
// Batches whose thumbnails and decode run while the current one is embedded: enough for some
// 32 photos, so several of the queue's (background-priority) workers make this run's chunks
// side by side and a slow chunk does not leave the model waiting; 3 to 8 batches.
constexpr std::size_t kLookaheadPhotos = 32;
std::size_t lookahead_batches(std::size_t batch) {
    return std::clamp<std::size_t>((kLookaheadPhotos + batch - 1) / std::max<std::size_t>(1, batch), 3, 8);
}

}  // namespace

PipelineRun::PipelineRun(db::PhotoLibrary& db, const PipelinePlan& plan, const PipelineSettings& settings,
                         const std::function<bool()>& stopped, OnCaller on_caller)
    : db_(db), plan_(plan), settings_(settings), stopped_(stopped), on_caller_(std::move(on_caller)), job_(plan.job) {
    if (job_.light_rows) {
        job_.light_rows = [this](std::span<const db::PhotoRecord> rows) {
            plan_.job.light_rows(rows);
            hand_off_blur_scores(rows);
        };
    }
    if (settings_.duty_cycle) throttle_.emplace();
}

// The batches prepared ahead use this run: they end before it does.
PipelineRun::~PipelineRun() {
    for (auto& b : ahead_) b.wait();
}

PipelineTally PipelineRun::run() {
    tally_.began = std::chrono::steady_clock::now();
    const std::size_t n = plan_.paths.size();
    while (before_batch(next_, n, stopped_) == BeforeBatch::run) {
        if (!run_batch()) break;
    }
    for (auto& b : ahead_) b.wait();
    tally_.stopped = next_ < n;
    tally_.batch_size = batch_size();
    return std::move(tally_);
}

std::size_t PipelineRun::batch_size() const {
    return std::max<std::size_t>(1, settings_.batch_size ? settings_.batch_size() : kDefaultIndexBatch);
}

// The scores that waited for these rows, now that the rows exist.
void PipelineRun::hand_off_blur_scores(std::span<const db::PhotoRecord> rows) const {
    if (settings_.blur_scores == nullptr) return;
    if (auto stored = settings_.blur_scores->rows_written(rows); !stored)
        log::warn(kLog, "{} 等待中的模糊度写入失败: {}", plan_.road, stored.error().message);
}

PipelineRun::PreparedBatch PipelineRun::prepare(std::size_t from, std::size_t to) const {
    PreparedBatch b;
    b.paths.assign(plan_.paths.begin() + static_cast<std::ptrdiff_t>(from),
                   plan_.paths.begin() + static_cast<std::ptrdiff_t>(to));
    if (settings_.thumbnails) {
        const auto t0 = std::chrono::steady_clock::now();
        auto made = settings_.thumbnails(b.paths, stopped_);
        if (!made) log::warn(kLog, "{} 批前缩略图补齐失败（回退整图路径）: {}", plan_.road, made.error().message);
        else if (*made > 0) log::debug(kLog, "{} 批前补齐缩略图 {} 张", plan_.road, *made);
        b.thumb_ms = elapsed_ms(t0);
    }
    b.stage = prepare_batch(b.paths, job_);
    return b;
}

void PipelineRun::plan_ahead() {
    const std::size_t n = plan_.paths.size();
    while (settings_.lookahead && planned_ < n) {
        const std::size_t size = batch_size();
        if (ahead_.size() >= lookahead_batches(size)) break;
        const std::size_t to = std::min<std::size_t>(planned_ + size, n);
        try {
            // A thread of its own each time (never a pool's, which could not be raised again),
            // yielding to the window's requests as the batch thread does.
            ahead_.push_back(std::async(std::launch::async, [this, from = planned_, to] {
                if (!core::embed_no_degrade()) core::enter_background_mode();
                return prepare(from, to);
            }));
        } catch (const std::system_error&) {
            break;  // no thread for it now: the batch is prepared in turn instead
        }
        planned_ = to;
    }
}

// The batch at next_: the first of those prepared ahead, else prepared now.
PipelineRun::PreparedBatch PipelineRun::next_batch() {
    plan_ahead();
    if (ahead_.empty()) {
        planned_ = std::min<std::size_t>(next_ + batch_size(), plan_.paths.size());
        return prepare(next_, planned_);
    }
    PreparedBatch batch = ahead_.front().get();
    ahead_.pop_front();
    plan_ahead();
    return batch;
}

bool PipelineRun::run_batch() {
    std::optional<core::PhaseGuard> turn;
    if (settings_.phase != nullptr) {
        const auto w0 = std::chrono::steady_clock::now();
        turn = settings_.phase->wait_for_phase(core::BackgroundPhase::Index, stopped_);
        if (settings_.stats) settings_.stats->phase_wait_ms += elapsed_ms(w0);
        if (!turn) return true;  // stopped while waiting for the turn: the next check ends the run
    }
    const auto batch_start = std::chrono::steady_clock::now();
    PreparedBatch current = next_batch();
    const std::size_t at = next_;
    const std::size_t end = at + current.paths.size();
    std::optional<BatchOutcome> outcome = embed(current);
    switch (after_inference(outcome.has_value(), stopped_(), plan_.keep_stopped_batch)) {
        case AfterInference::job_failed:
        case AfterInference::drop_then_stop: return false;
        case AfterInference::write_then_stop: write(current, outcome->records, at, end); return false;
        case AfterInference::write: break;
    }
    if (!write(current, outcome->records, at, end)) return false;  // stopped while the disk was full
    if (plan_.after_batch)
        on_caller_([&] { plan_.after_batch(end, write_failed_ ? &*write_failed_ : nullptr); });
    next_ = end;
    if (settings_.stats) ++settings_.stats->batches;
    pause_between_batches();
    embed_timings().wall_ms += elapsed_ms(batch_start);
    return true;
}

// The batch's inference, on the indexing thread when asked; nothing when that thread could not
// run it (the tally says why).
std::optional<BatchOutcome> PipelineRun::embed(PreparedBatch& batch) {
    BatchOutcome outcome;
    const auto j0 = std::chrono::steady_clock::now();
    auto work = [&] { outcome = embed_decoded(std::move(batch.stage), job_); };
    if (job_.embedder.prepare) on_caller_(job_.embedder.prepare);
    if (settings_.batch_thread) {
        if (auto ran = run_on_batch_thread(work); !ran) {
            tally_.job_error = ran.error();
            return std::nullopt;
        }
    } else {
        work();
    }
    embed_timings().job_ms += elapsed_ms(j0);
    if (settings_.stats) {
        settings_.stats->pace_ms += outcome.pace_ms;
        settings_.stats->infer_ms += outcome.infer_ms;
    }
    for (auto& e : outcome.failed) tally_.failed.push_back(std::move(e));
    record_batch_timing(batch.thumb_ms, static_cast<std::uint32_t>(batch.paths.size()));
    return outcome;
}

// Writes the batch; a write refused for a full disk is tried again, the progress saying so
// meanwhile, until it lands or the run stops (false: the batch stays unwritten). Any other
// failure counts the batch as not written.
bool PipelineRun::write(const PreparedBatch& batch, std::vector<db::PhotoRecord>& records, std::size_t at,
                        std::size_t next) {
    for (bool waited = false;; waited = true) {
        drop_vanished_photos(records);
        if (records.empty()) return true;
        // The write holds the library's lock, which a user's edit (a rating, a BlurHash, an
        // album) waits for: at the caller's priority, so the requests the loop yields to never
        // hold it up while it holds that lock.
        on_caller_([&] { add_rows(batch, records, waited, next); });
        switch (judge_write(write_failed_)) {
            case WriteVerdict::written: return true;
            case WriteVerdict::not_written:
                log::warn(kLog, "{} 批量写入失败，本批不计入: {}", plan_.road, write_failed_->message);
                tally_.unwritten += records.size();
                tally_.write_error = write_failed_;
                return true;
            case WriteVerdict::wait_for_room: break;
        }
        if (!waited) log::warn(kLog, "{} 磁盘空间不足，等有空间后重写本批: {}", plan_.road, write_failed_->message);
        if (plan_.after_batch) on_caller_([&] { plan_.after_batch(at, &*write_failed_); });
        if (!wait_for_room(settings_.room_retry, stopped_)) return false;
    }
}

// On the caller's thread: the rows, and what follows a written batch.
void PipelineRun::add_rows(const PreparedBatch& batch, std::vector<db::PhotoRecord>& records, bool waited,
                           std::size_t next) {
    const auto w0 = std::chrono::steady_clock::now();
    auto written = db_.add_photos(records);
    embed_timings().write_ms += elapsed_ms(w0);
    if (!written) {
        write_failed_ = written.error();
        return;
    }
    if (waited) log::info(kLog, "{} 磁盘有空间了，本批已写入", plan_.road);
    write_failed_.reset();
    tally_.written += records.size();
    hand_off_blur_scores(records);
    // on_written sees written batches only, each once and past the one before.
    assert(next > written_up_to_ && next <= plan_.paths.size());
    written_up_to_ = next;
    if (plan_.on_written) plan_.on_written(batch.paths, records, next);
}

void PipelineRun::pause_between_batches() {
    if (!throttle_) return;
    const auto pause = throttle_->pause();
    if (pause.count() <= 0) return;
    const auto p0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(pause);
    const auto slept = elapsed_ms(p0);
    embed_timings().pause_ms += slept;
    if (settings_.stats) settings_.stats->pause_ms += slept;
}

}  // namespace qm::service
