#include "service/indexing/batch_pipeline.hpp"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/env_switches.hpp"
#include "core/governor/background_mode.hpp"
#include "core/governor/duty_cycle.hpp"
#include "core/log/logger.hpp"
#include "db/photo_library.hpp"

namespace qm::service {

namespace {

constexpr std::string_view kLog = "quillmere_lib::ml::embed_task";
constexpr std::chrono::milliseconds kRoomNap{50};
// Batches whose thumbnails and decode run while the current one is embedded: enough for some
// 32 photos, so several of the queue's (background-priority) workers make this run's chunks
// side by side and a slow chunk does not leave the model waiting; 3 to 8 batches.
constexpr std::size_t kLookaheadPhotos = 32;
std::size_t lookahead_batches(std::size_t batch) {
    return std::clamp<std::size_t>((kLookaheadPhotos + batch - 1) / std::max<std::size_t>(1, batch), 3, 8);
}

// One batch's photos, decoded (and their thumbnails made) ahead of its inference.
struct PreparedBatch {
    std::vector<std::string> paths;
    DecodedStage stage;
    std::uint64_t thumb_ms = 0;
};

// Runs on the caller's thread what the background driver must not do itself: bringing the model
// up and the road's callbacks, which may start a worker process or a thread (the text pass) that
// would keep the driver's lowered priority for good. The driver waits for each job.
using OnCaller = std::function<void(const std::function<void()>&)>;

class CallerRelay {
public:
    // On the driver: the job, run on the serving thread; what it throws is thrown here.
    void run(const std::function<void()>& job) {
        std::unique_lock lock(mutex_);
        job_ = &job;
        thrown_ = nullptr;
        cv_.notify_all();
        cv_.wait(lock, [this] { return job_ == nullptr; });
        if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
    }
    // On the caller: serves jobs until finish().
    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return job_ != nullptr || finished_; });
            if (job_ == nullptr) return;
            const auto* job = job_;
            lock.unlock();
            std::exception_ptr thrown;
            try {
                (*job)();
            } catch (...) {
                thrown = std::current_exception();
            }
            lock.lock();
            thrown_ = thrown;
            job_ = nullptr;
            cv_.notify_all();
        }
    }
    void finish() {
        std::lock_guard lock(mutex_);
        finished_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    const std::function<void()>* job_ = nullptr;
    std::exception_ptr thrown_;
    bool finished_ = false;
};

}  // namespace

std::optional<core::AsyncMutex::Guard> wait_for_index_permit(const std::function<bool()>& stopped,
                                                             std::chrono::milliseconds poll,
                                                             const std::function<void()>& waiting) {
    std::optional<core::AsyncMutex::Guard> permit;
    bool told = false;
    while (!(permit = core::embed_task_lock().try_lock())) {
        if (!told && waiting) waiting();
        told = true;
        if (stopped()) return std::nullopt;
        std::this_thread::sleep_for(poll);
    }
    return permit;
}

namespace {

PipelineTally drive_pipeline(db::PhotoLibrary& db, const PipelinePlan& plan, const PipelineSettings& settings,
                             const std::function<bool()>& stopped, const OnCaller& on_caller) {
    const auto& paths = plan.paths;
    const std::size_t n = paths.size();
    const auto batch_size = [&] {
        return std::max<std::size_t>(1, settings.batch_size ? settings.batch_size() : kDefaultIndexBatch);
    };
    // The scores that waited for these rows, now that the rows exist.
    const auto hand_off_blur_scores = [&](std::span<const db::PhotoRecord> rows) {
        if (settings.blur_scores == nullptr) return;
        if (auto stored = settings.blur_scores->rows_written(rows); !stored)
            log::warn(kLog, "{} 等待中的模糊度写入失败: {}", plan.road, stored.error().message);
    };
    BatchJobOptions job = plan.job;
    if (job.light_rows) {
        job.light_rows = [&, rows_out = plan.job.light_rows](std::span<const db::PhotoRecord> rows) {
            rows_out(rows);
            hand_off_blur_scores(rows);
        };
    }
    auto& timings = embed_timings();
    const auto prepare = [&](std::size_t from, std::size_t to) {
        PreparedBatch b;
        b.paths.assign(paths.begin() + static_cast<std::ptrdiff_t>(from), paths.begin() + static_cast<std::ptrdiff_t>(to));
        if (settings.thumbnails) {
            const auto t0 = std::chrono::steady_clock::now();
            auto made = settings.thumbnails(b.paths, stopped);
            if (!made) log::warn(kLog, "{} 批前缩略图补齐失败（回退整图路径）: {}", plan.road, made.error().message);
            else if (*made > 0) log::debug(kLog, "{} 批前补齐缩略图 {} 张", plan.road, *made);
            b.thumb_ms = elapsed_ms(t0);
        }
        b.stage = prepare_batch(b.paths, job);
        return b;
    };
    PipelineTally tally;
    tally.began = std::chrono::steady_clock::now();
    std::optional<Error> write_failed;
    std::size_t written_up_to = 0;  // where the last batch handed to on_written ended
    // Short naps, so that a stop (or the exit) ends the wait at once; false when stopped.
    const auto wait_for_room = [&] {
        const auto until = std::chrono::steady_clock::now() + settings.room_retry;
        while (std::chrono::steady_clock::now() < until) {
            if (stopped()) return false;
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(settings.room_retry, kRoomNap));
        }
        return !stopped();
    };
    // Writes the batch; a write refused for a full disk is tried again, the progress saying so
    // meanwhile, until it lands or the run stops (false: the batch stays unwritten). Any other
    // failure counts the batch as not written.
    const auto write = [&](const PreparedBatch& batch, std::vector<db::PhotoRecord>& records, std::size_t at,
                           std::size_t next) {
        for (bool waited = false;; waited = true) {
            drop_vanished_photos(records);
            if (records.empty()) return true;
            // The write holds the library's lock, which a user's edit (a rating, a BlurHash, an
            // album) waits for: at the caller's priority, so the requests the loop yields to never
            // hold it up while it holds that lock.
            on_caller([&] {
                const auto w0 = std::chrono::steady_clock::now();
                auto written = db.add_photos(records);
                timings.write_ms += elapsed_ms(w0);
                if (!written) {
                    write_failed = written.error();
                    return;
                }
                if (waited) log::info(kLog, "{} 磁盘有空间了，本批已写入", plan.road);
                write_failed.reset();
                tally.written += records.size();
                hand_off_blur_scores(records);
                // on_written sees written batches only, each once and past the one before.
                assert(next > written_up_to && next <= n);
                written_up_to = next;
                if (plan.on_written) plan.on_written(batch.paths, records, next);
            });
            if (!write_failed) return true;
            if (write_failed->code != ErrorCode::no_space) {
                log::warn(kLog, "{} 批量写入失败，本批不计入: {}", plan.road, write_failed->message);
                tally.unwritten += records.size();
                tally.write_error = write_failed;
                return true;
            }
            if (!waited) log::warn(kLog, "{} 磁盘空间不足，等有空间后重写本批: {}", plan.road, write_failed->message);
            if (plan.after_batch) on_caller([&] { plan.after_batch(at, &*write_failed); });
            if (!wait_for_room()) return false;
        }
    };

    std::optional<core::DutyCycleThrottle> throttle;
    if (settings.duty_cycle) throttle.emplace();
    std::size_t i = 0;
    std::deque<std::future<PreparedBatch>> ahead;  // consecutive batches from i; joined before return
    std::size_t planned = 0;                       // where the next batch to prepare starts
    const auto plan_ahead = [&] {
        while (settings.lookahead && planned < n) {
            const std::size_t size = batch_size();
            if (ahead.size() >= lookahead_batches(size)) break;
            const std::size_t to = std::min<std::size_t>(planned + size, n);
            try {
                // A thread of its own each time (never a pool's, which could not be raised again),
                // yielding to the window's requests as the batch thread does.
                ahead.push_back(std::async(std::launch::async, [&prepare, planned, to] {
                    if (!core::embed_no_degrade()) core::enter_background_mode();
                    return prepare(planned, to);
                }));
            } catch (const std::system_error&) {
                break;  // no thread for it now: the batch is prepared in turn instead
            }
            planned = to;
        }
    };
    while (i < n) {
        if (stopped()) break;
        std::optional<core::PhaseGuard> turn;
        if (settings.phase != nullptr) {
            const auto w0 = std::chrono::steady_clock::now();
            turn = settings.phase->wait_for_phase(core::BackgroundPhase::Index, stopped);
            if (settings.stats) settings.stats->phase_wait_ms += elapsed_ms(w0);
            if (!turn) continue;  // stopped while waiting for the turn: the loop head ends the run
        }
        const auto batch_start = std::chrono::steady_clock::now();
        plan_ahead();
        PreparedBatch current;
        if (!ahead.empty()) {
            current = ahead.front().get();
            ahead.pop_front();
            plan_ahead();
        } else {
            planned = std::min<std::size_t>(i + batch_size(), n);
            current = prepare(i, planned);
        }
        const std::size_t end = i + current.paths.size();

        BatchOutcome outcome;
        const auto j0 = std::chrono::steady_clock::now();
        auto work = [&] { outcome = embed_decoded(std::move(current.stage), job); };
        if (job.embedder.prepare) on_caller(job.embedder.prepare);
        if (settings.batch_thread) {
            if (auto ran = run_on_batch_thread(work); !ran) {
                tally.job_error = ran.error();
                break;
            }
        } else {
            work();
        }
        timings.job_ms += elapsed_ms(j0);
        if (settings.stats) {
            settings.stats->pace_ms += outcome.pace_ms;
            settings.stats->infer_ms += outcome.infer_ms;
        }
        for (auto& e : outcome.failed) tally.failed.push_back(std::move(e));
        record_batch_timing(current.thumb_ms, static_cast<std::uint32_t>(current.paths.size()));
        if (stopped()) {
            // The work is done: a road that keeps it writes it; else the batch is neither
            // written nor counted.
            if (plan.keep_stopped_batch) write(current, outcome.records, i, end);
            break;
        }
        if (!write(current, outcome.records, i, end)) break;  // stopped while the disk was full
        if (plan.after_batch) on_caller([&] { plan.after_batch(end, write_failed ? &*write_failed : nullptr); });
        i = end;
        if (settings.stats) ++settings.stats->batches;
        if (throttle) {
            const auto pause = throttle->pause();
            if (pause.count() > 0) {
                const auto p0 = std::chrono::steady_clock::now();
                std::this_thread::sleep_for(pause);
                const auto slept = elapsed_ms(p0);
                timings.pause_ms += slept;
                if (settings.stats) settings.stats->pause_ms += slept;
            }
        }
        timings.wall_ms += elapsed_ms(batch_start);
    }
    for (auto& b : ahead) b.wait();
    tally.stopped = i < n;
    tally.batch_size = batch_size();
    return tally;
}

}  // namespace

PipelineTally run_pipeline(db::PhotoLibrary& db, const PipelinePlan& plan, const PipelineSettings& settings,
                           const std::function<bool()>& stopped) {
    const OnCaller here = [](const std::function<void()>& job) { job(); };
    if (core::embed_no_degrade()) return drive_pipeline(db, plan, settings, stopped, here);
    // The loop's own work (the batch writes, waiting on the stages, the book-keeping) runs for
    // minutes beside the window's requests: on a thread of its own that yields to them. The
    // caller's thread (a pool's, which serves requests later and could not be raised again)
    // keeps its priority and only runs what the relay hands it.
    CallerRelay relay;
    const OnCaller on_caller = [&relay](const std::function<void()>& job) { relay.run(job); };
    std::optional<PipelineTally> tally;
    std::exception_ptr thrown;
    std::thread driver;
    try {
        driver = std::thread([&] {
            pthread_setname_np(pthread_self(), "index-run");
            core::enter_background_mode();
            try {
                tally = drive_pipeline(db, plan, settings, stopped, on_caller);
            } catch (...) {
                thrown = std::current_exception();
            }
            relay.finish();
        });
    } catch (const std::system_error&) {
        return drive_pipeline(db, plan, settings, stopped, here);  // no thread for it now: run here
    }
    relay.serve();
    driver.join();
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*tally);
}

}  // namespace qm::service
