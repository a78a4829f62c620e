/*
 * Opens the persistent thumbnail queue once per process and keeps it working on detached threads
 * until shutdown. The start puts the queue and a stop source into mutex-guarded slots, then
 * launches the backfill controller, the run loop and the file count watcher. Batches run with
 * hooks that make them pause for the user, the governor and the CPU share. Shutdown takes the stop
 * source out again, asks the loop to stop without joining it and then saves the BlurHash cache;
 * two atomic flags tell the exit whether the loop is still finishing.
 */
#include "media/thumbnails/thumbnail_scheduler.hpp"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "bridge/watch_catalogue.hpp"
#include "bridge/watch_updates.hpp"
#include "core/governor/background_mode.hpp"
#include "core/governor/background_phase.hpp"
#include "core/governor/duty_cycle.hpp"
#include "core/env_switches.hpp"
#include "core/governor/governor.hpp"
#include "core/governor/hardware_profile.hpp"
#include "core/log/logger.hpp"
#include "core/governor/power_watch.hpp"
#include "media/thumbnails/backfill_controller.hpp"
#include "media/thumbnails/blurhash_cache.hpp"
#include "core/governor/governor_permit.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "media/thumbnails/thumbnail_serving.hpp"
#include "media/thumbnails/thumbnail_task.hpp"
#include "platform/data_dirs.hpp"

namespace qm::media {

namespace {

constexpr std::string_view kLog = "quillmere_lib::media::thumbnail";
constexpr std::string_view kRootLog = "quillmere_lib";

std::mutex g_scheduler_mutex;
std::shared_ptr<core::TaskQueue> g_scheduler;
std::mutex g_cancel_mutex;
std::optional<std::stop_source> g_cancel;
std::atomic<bool> g_run_loop_active{false};
std::atomic<bool> g_shutdown_requested{false};

}  // namespace

ThumbnailBatchHooks governor_batch_hooks() {
    ThumbnailBatchHooks hooks;
    hooks.wait_while_user_active = [] {
        if (core::user_recently_active()) core::wait_while_user_active(std::chrono::seconds(20));
    };
    hooks.acquire_permit = core::acquire_governor_permit;
    hooks.release_permit = [] { core::release_permit(); };
    // The duty pause is asked before every photo (one shared base for all batches), so a long
    // batch keeps the process near its CPU share even when nothing else defers it.
    hooks.pace = [] {
        // Computed once and slept last, so the waits add up: with a recently active user and a
        // pause of 40 ms, the photo is held for at least 60 + 40 = 100 ms on top of the governor's
        // own pacing.
        const auto pause = core::shared_duty_throttle().pause(core::bg_duty());
        if (!core::should_defer_background() && pause.count() == 0) return;
        core::pace_if_throttled();
        if (core::user_recently_active()) std::this_thread::sleep_for(std::chrono::milliseconds(60));
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    };
    return hooks;
}

unsigned initial_thumbnail_concurrency(std::uint64_t baseline, bool thermal_throttled) {
    // Baseline 5 while throttled gives 2.5 and rounds to 3; baseline 1 gives 0.5 and rounds to 1.
    // Baseline 0 stays 0 after rounding and is lifted to 1 by the max.
    const double n = std::round(static_cast<double>(baseline) * (thermal_throttled ? 0.5 : 1.0));
    return static_cast<unsigned>(std::max(1.0, n));
}

std::shared_ptr<core::TaskQueue> build_thumbnail_queue(const std::filesystem::path& db_path, unsigned concurrency,
                                                       core::QueueOptions base) {
    log::info(kLog, "[TaskScheduler] Building scheduler, db_path={}, concurrency={}", db_path.string(), concurrency);
    // May run twice, so each call works on a fresh copy of `base`: the options are moved into the
    // queue, and the retry needs them whole.
    auto make = [&] {
        core::QueueOptions o = base;
        o.db_path = db_path;
        o.max_concurrency = concurrency;
        if (!o.on_worker_start) {
            o.on_worker_start = [](unsigned index) {
                // Linux takes thread names of at most 15 bytes plus the terminator and refuses
                // longer ones. "thumb-queue-" uses 12, so indexes up to 999 fit uncut.
                pthread_setname_np(pthread_self(), fmt::format("thumb-queue-{}", index).substr(0, 15).c_str());
                core::enter_background_mode();
            };
        }
        // A caller that brings modules replaces this one entirely. The handler keeps its own copy
        // of the hooks because it outlives this call.
        if (o.modules.empty()) {
            auto hooks = governor_batch_hooks();
            o.modules.push_back(core::QueueModule{
                std::string(kThumbnailModule),
                {{std::string(kThumbnailTaskType), [hooks](core::TaskContext& c) { return run_thumbnail_batch(c, hooks); }}}});
        }
        return core::TaskQueue::open(std::move(o));
    };
    auto queue = make();
    // Only corruption justifies deleting the file. Any other error leaves the database and its
    // tasks in place and ends in the null answer below.
    if (!queue && queue.error().code == ErrorCode::corrupt) {
        log::warn(kLog, "[TaskScheduler] Failed to build scheduler ({}), deleting corrupted DB and retrying",
                  queue.error().message);
        // The -wal and -shm files belong to the old database and must go with it, since SQLite
        // would otherwise find an old log beside a new file. Removal errors are ignored here; the
        // second open shows whether the reset worked.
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

BackfillInputs backfill_queue_inputs(std::shared_ptr<core::TaskQueue> queue, std::function<double()> cpu_share,
                                     std::function<bool()> user_active, std::function<bool()> wants_phase) {
    // Both setters hold the queue by shared pointer, so it lives at least as long as these inputs.
    return BackfillInputs{
        std::move(cpu_share),
        std::move(user_active),
        std::move(wants_phase),
        [queue](unsigned n) { queue->set_group_limit(std::string(kBackfillGroup), n); },
        [queue](bool held) {
            queue->set_tag_held(std::string(kManualBatchTag), std::string(kManualBatchTagValue), held);
        },
    };
}

std::shared_ptr<core::TaskQueue> thumbnail_scheduler() {
    std::lock_guard lock(g_scheduler_mutex);
    return g_scheduler;
}

std::atomic<bool>& thumb_auto_fill_active() {
    static std::atomic<bool> flag{false};
    return flag;
}

void start_thumbnail_scheduler() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)thumbnail_layout();  // prepares the cache folder and loads the BlurHash cache
        const auto db_path = platform::app_data_dir() / "tasks.db";
        const std::uint64_t baseline = core::thumbnail_baseline_concurrency(core::hardware_profile());
        const unsigned n0 = initial_thumbnail_concurrency(baseline, core::power_state().thermal_throttled);
        auto queue = build_thumbnail_queue(db_path, n0);
        // Leaving here still uses up the one call: the slots stay empty and later calls do
        // nothing.
        if (!queue) return;
        // Copies of a stop source share one state, so a stop requested through `g_cancel` reaches
        // the tokens of both the controller and the run loop.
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
        std::thread([queue, baseline, n0, token = stop.get_token()] {
            // The load is divided by 100 to make a share of it, so 45 becomes 0.45. The phase is
            // wanted only while a generation runs and the idle fill-in's flag is set.
            BackfillController controller(
                baseline, n0, core::phase_mode_enabled() ? &core::phase_token() : nullptr,
                backfill_queue_inputs(
                    queue, [] { return core::system_load_snapshot().cpu_usage / 100.0; },
                    [] { return core::user_recently_active(); },
                    [] { return thumbnail_gen_state().running && thumb_auto_fill_active().load(); }));
            run_backfill_controller(controller, token);
        }).detach();
        // Set before the thread exists. Set afterwards, it could overwrite the false of a loop
        // that ended quickly, and the queue would seem to be winding down for good.
        g_run_loop_active = true;
        std::thread([queue, token = stop.get_token()] {
            log::info(kLog, "[TaskScheduler] Scheduler run loop started");
            queue->run(token);
            log::info(kLog, "[TaskScheduler] Scheduler run loop exited");
            g_run_loop_active = false;
        }).detach();
        std::thread([] {
            ThumbnailCountWatch watch(thumbnail_batches_running,
                                      [] { return count_thumbnail_files(thumbnail_layout().dir()); });
            for (;;) {
                watch.tick();
                std::this_thread::sleep_for(std::chrono::seconds(3));
            }
        }).detach();
        log::info(kLog, "[TaskScheduler] Scheduler initialized and started with concurrency {}", n0);
        log::info(kRootLog, "[TaskScheduler] Scheduler initialized successfully");
    });
}

ThumbnailGenState thumbnail_gen_state() { return bridge::thumbnail_gen_state_watch().get(); }

bool thumbnail_queue_winding_down() { return g_shutdown_requested.load() && g_run_loop_active.load(); }

void scheduler_shutdown() {
    log::info(kLog, "[TaskScheduler] Shutting down thumbnail scheduler");
    bridge::thumbnail_gen_state_shutdown();
    if (auto queue = thumbnail_scheduler()) {
        log::info(kLog, "[TaskScheduler] Cancelling pending thumbnail generation tasks");
        (void)queue->cancel_by_tag(kManualBatchTag, kManualBatchTagValue);
    }
    std::optional<std::stop_source> token;
    {
        std::lock_guard lock(g_cancel_mutex);
        // Swapping empties the slot, so a second shutdown, for instance from the guard's
        // destructor, finds no token and only logs the warning.
        token.swap(g_cancel);
    }
    if (token) {
        // Raised before the stop request, so that there is no moment in which the loop is already
        // stopping but thumbnail_queue_winding_down still answers false.
        g_shutdown_requested = true;
        token->request_stop();
        log::info(kLog, "[TaskScheduler] Scheduler run loop cancelled");
    } else {
        log::warn(kLog, "[TaskScheduler] No cancellation token available during shutdown");
    }
    // Comes before the save below so that hashes from the run in progress are included. After five
    // seconds the shutdown goes on regardless.
    if (!stop_blurhash_generation(std::chrono::seconds(5)))
        log::warn(kLog, "[BlurHash] Background generation still running at shutdown");
    auto& cache = blurhash_cache();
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
