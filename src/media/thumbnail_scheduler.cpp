/*
 * Opens the thumbnail task queue, runs it on a detached thread and retunes its backfill
 * concurrency while it works. Startup publishes the queue under its mutex and hands it to a run
 * thread and a controller thread that share one stop state; a third thread publishes the thumbnail
 * count. Batches reach the governor through a set of hooks. Shutdown marks the generation state,
 * cancels manual batches, requests the stop and saves the BlurHash cache, without joining the
 * threads.
 */
#include "media/thumbnail_scheduler.hpp"

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "bridge/watch_catalogue.hpp"
#include "core/background_phase.hpp"
#include "core/governor.hpp"
#include "core/hardware_profile.hpp"
#include "core/logger.hpp"
#include "core/power_watch.hpp"
#include "media/blurhash_cache.hpp"
#include "media/thumbnail_cache.hpp"
#include "media/thumbnail_task.hpp"
#include "platform/data_dirs.hpp"

namespace qm::media {

namespace {

constexpr std::string_view kLog = "quillmere_lib::media::thumbnail";
constexpr std::string_view kRootLog = "quillmere_lib";

std::mutex g_scheduler_mutex;
std::shared_ptr<TaskQueue> g_scheduler;
std::mutex g_cancel_mutex;
std::optional<std::stop_source> g_cancel;


}  // namespace

// run_thumbnail_batch calls the first hook once per batch and the others for each photo it
// reaches, taking the permit before pacing. A permit taken has to be handed back through
// release_permit on each way out.
ThumbnailBatchHooks governor_batch_hooks() {
    ThumbnailBatchHooks hooks;
    hooks.wait_while_user_active = [] {
        if (core::user_recently_active()) core::wait_while_user_active(std::chrono::seconds(20));
    };
    hooks.acquire_permit = [] {
        // Queue workers are our own threads, so a short poll is fine here.
        while (!core::governor().try_acquire_permit()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    hooks.release_permit = [] { core::release_permit(); };
    // Recent user activity adds 60 ms before a photo when background work is to be deferred, so a
    // batch of 50 then takes about 3 seconds longer.
    hooks.pace = [] {
        if (!core::should_defer_background()) return;
        core::pace_if_throttled();
        if (core::user_recently_active()) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    };
    return hooks;
}

namespace {

// last_limit starts at n0, so a first turn that also yields n0 sends nothing to the queue. The
// guard lives across turns and is destroyed when a stop ends the loop.
void controller_loop(std::shared_ptr<TaskQueue> queue, std::stop_token stop, std::uint64_t baseline, unsigned n0) {
    unsigned last_limit = n0;
    std::optional<core::PhaseGuard> guard;
    while (!stop.stop_requested()) {
        const auto status = core::system_load_snapshot();
        // The snapshot is in percent, while backfill_limit_for compares shares: 72 becomes 0.72.
        const double cpu = status.cpu_usage / 100.0;
        const bool active = core::user_recently_active();
        unsigned n = backfill_limit_for(baseline, cpu, active);
        std::string suffix;
        auto& token = core::phase_token();
        const bool want = thumbnail_gen_state().running && thumb_auto_fill_active().load();
        // Another phase may have taken over since the last turn. Dropping the stale guard first
        // lets the branch below ask again in this same turn.
        if (guard && !token.is_current_phase(core::BackgroundPhase::Thumbnail)) guard.reset();
        if (!want) {
            guard.reset();
        } else if (!guard) {
            auto g = token.enter_phase(core::BackgroundPhase::Thumbnail);
            if (g.state() == core::PhaseGuard::State::held) {
                guard.emplace(std::move(g));
            } else if (g.state() == core::PhaseGuard::State::refused) {
                n = 0;
                suffix = " 相位让位";
            }
        }
        if (n != last_limit) {
            queue->set_group_limit(std::string(kBackfillGroup), n);
            log::debug(kLog, "[TaskScheduler] 动态并发: backfill {} -> {} (cpu={:.0f}%, user_active={}){}", last_limit, n,
                       cpu * 100, active, suffix);
            last_limit = n;
        }
        // This is an interruptible sleep: nobody notifies cv, but a stop request ends the wait
        // early. The constant false predicate keeps spurious wakeups from shortening the 3
        // seconds.
        std::mutex m;
        std::unique_lock lock(m);
        std::condition_variable_any cv;
        cv.wait_for(lock, stop, std::chrono::seconds(3), [] { return false; });
    }
}

// Takes no stop token, so it loops until the process ends; while no batch runs it only sleeps and
// leaves the folder unscanned.
void count_watch_loop() {
    std::optional<std::uint64_t> published;
    for (;;) {
        if (thumbnail_batches_running() > 0) {
            const std::uint64_t count = count_thumbnail_files(thumbnail_layout().dir());
            if (!published || *published != count) {
                published = count;
                update_thumbnail_gen_state([&](ThumbnailGenState& s) {
                    s.thumbnail_count = count;
                    // A generation run's percent is left alone here. Outside a run, 50 files for
                    // 200 photos give 25, and the cap covers a folder holding more files than
                    // there are photos.
                    if (!s.running && s.total_photos != 0)
                        s.percent = static_cast<float>(std::min(100.0, static_cast<double>(count) / s.total_photos * 100));
                });
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
}

}  // namespace

// Rounds halves away from zero and never goes below one: a throttled baseline of 5 gives 3 (from
// 2.5), and a baseline of 0 gives 1.
unsigned initial_thumbnail_concurrency(std::uint64_t baseline, bool thermal_throttled) {
    const double n = std::round(static_cast<double>(baseline) * (thermal_throttled ? 0.5 : 1.0));
    return static_cast<unsigned>(std::max(1.0, n));
}

// User activity is tested first and outweighs the CPU figure. Baseline 8 gives 2 for an active
// user, 4 above 95% CPU, 8 below 60% and 6 between.
unsigned backfill_limit_for(std::uint64_t baseline, double cpu, bool active) {
    const auto b = static_cast<unsigned>(std::max<std::uint64_t>(1, baseline));
    if (active) return (b + 3) / 4;
    if (cpu > 0.95) return std::max(1u, b / 2);
    if (cpu < 0.6) return b;
    return std::max(1u, 3 * b / 4);
}

std::shared_ptr<TaskQueue> build_thumbnail_queue(const std::filesystem::path& db_path, unsigned concurrency,
                                                 QueueOptions base) {
    log::info(kLog, "[TaskScheduler] Building scheduler, db_path={}, concurrency={}", db_path.string(), concurrency);
    // May run twice, and open is handed the options by move, so each call copies base afresh.
    // Modules supplied by the caller take the place of the default thumbnail executor.
    auto make = [&] {
        QueueOptions o = base;
        o.db_path = db_path;
        o.max_concurrency = concurrency;
        if (o.modules.empty()) {
            auto hooks = governor_batch_hooks();
            o.modules.push_back(QueueModule{
                std::string(kThumbnailModule),
                {{std::string(kThumbnailTaskType), [hooks](TaskContext& c) { return run_thumbnail_batch(c, hooks); }}}});
        }
        return TaskQueue::open(std::move(o));
    };
    auto queue = make();
    if (!queue && queue.error().corrupt) {
        log::warn(kLog, "[TaskScheduler] Failed to build scheduler ({}), deleting corrupted DB and retrying",
                  queue.error().message);
        // SQLite's -wal and -shm companions belong to the deleted database and go with it. The
        // error_code overload keeps a failed removal from throwing, so the second open decides the
        // outcome.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::error_code ec;
            std::filesystem::remove(db_path.string() + suffix, ec);
        }
        queue = make();
    }
    if (!queue) {
        log::error(kLog,
                   "[TaskScheduler] Failed to build scheduler even after DB reset: {}. Thumbnail background generation "
                   "will be unavailable.",
                   queue.error().message);
        return nullptr;
    }
    return *queue;
}

// Null until startup has published the queue, and still null after a failed build, so callers must
// test the result.
std::shared_ptr<TaskQueue> thumbnail_scheduler() {
    std::lock_guard lock(g_scheduler_mutex);
    return g_scheduler;
}

std::atomic<bool>& thumb_auto_fill_active() {
    static std::atomic<bool> flag{false};
    return flag;
}

void start_thumbnail_scheduler() {
    static std::once_flag once;
    // A failed build also spends the once flag: later calls do nothing, and no thread has been
    // started.
    std::call_once(once, [] {
        (void)thumbnail_layout();  // prepares the cache folder and loads the BlurHash cache
        const auto db_path = platform::app_data_dir() / "tasks.db";
        const std::uint64_t baseline = core::thumbnail_baseline_concurrency(core::hardware_profile());
        const unsigned n0 = initial_thumbnail_concurrency(baseline, core::power_state().thermal_throttled);
        auto queue = build_thumbnail_queue(db_path, n0);
        if (!queue) return;
        // Copies of a stop_source share one state, so a request through the copy in g_cancel
        // reaches both threads' tokens.
        std::stop_source stop;
        {
            std::lock_guard lock(g_scheduler_mutex);
            g_scheduler = queue;
        }
        {
            std::lock_guard lock(g_cancel_mutex);
            g_cancel = stop;
        }
        log::info(kLog, "[TaskScheduler] Starting scheduler run loop");
        std::thread(controller_loop, queue, stop.get_token(), baseline, n0).detach();
        std::thread([queue, token = stop.get_token()] {
            log::info(kLog, "[TaskScheduler] Scheduler run loop started");
            queue->run(token);
            log::info(kLog, "[TaskScheduler] Scheduler run loop exited");
        }).detach();
        std::thread(count_watch_loop).detach();
        log::info(kLog, "[TaskScheduler] Scheduler initialized and started with concurrency {}", n0);
        log::info(kRootLog, "[TaskScheduler] Scheduler initialized successfully");
    });
}

core::PublishedValue<ThumbnailGenState>& thumbnail_gen_state_value() {
    return bridge::thumbnail_gen_state_watch().cell();
}

ThumbnailGenState thumbnail_gen_state() { return thumbnail_gen_state_value().get(); }

void update_thumbnail_gen_state(const std::function<void(ThumbnailGenState&)>& change) {
    thumbnail_gen_state_value().update(change);
}

void scheduler_shutdown() {
    log::info(kLog, "[TaskScheduler] Shutting down thumbnail scheduler");
    update_thumbnail_gen_state([](ThumbnailGenState& s) {
        s.running = false;
        s.status = "shutdown";
    });
    if (auto queue = thumbnail_scheduler()) {
        log::info(kLog, "[TaskScheduler] Cancelling pending thumbnail generation tasks");
        (void)queue->cancel_by_tag(kManualBatchTag, kManualBatchTagValue);
    }
    // Swapped out under the lock and used outside it; a second shutdown finds no source here and
    // takes the warning branch.
    std::optional<std::stop_source> token;
    {
        std::lock_guard lock(g_cancel_mutex);
        token.swap(g_cancel);
    }
    if (token) {
        token->request_stop();
        log::info(kLog, "[TaskScheduler] Scheduler run loop cancelled");
    } else {
        log::warn(kLog, "[TaskScheduler] No cancellation token available during shutdown");
    }
    auto& cache = blurhash_cache();
    // Skipping the save for an empty cache keeps the file of an earlier run from being overwritten
    // with an empty object.
    if (cache.size() > 0) {
        if (auto saved = cache.save()) {
            log::info(kLog, "[BlurHash] Saved {} entries to disk", *saved);
        } else {
            log::error(kLog, "[BlurHash] Failed to save cache on shutdown: {}", saved.error().message);
        }
    } else {
        log::info(kLog, "[BlurHash] Cache is empty, nothing to save");
    }
    log::info(kLog, "[TaskScheduler] Scheduler shutdown complete");
}

}  // namespace qm::media
