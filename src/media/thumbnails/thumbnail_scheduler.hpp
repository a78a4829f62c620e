// thumbnail_scheduler: the application's side of the persistent task queue for thumbnails.
// The queue lives in "tasks.db" of the data folder (not in the thumbnail cache, which may be
// cleared while the queue runs); a database that SQLite calls corrupt is deleted with its
// -wal/-shm companions and built once more. One module "thumbnails" runs "thumbnail" batches.
// The queue's executor threads ("thumb-queue-N") are background threads: nice 19 and idle I/O
// priority, entered once, so batches never compete with the user or with inference.
// A controller re-sets the `backfill` group's limit every 3 s from the hardware baseline, the
// user's activity and the smoothed CPU load; while the idle fill-in is refused the background
// phase token, the fill-in's own batches (tag batch=manual-thumbnail-generation) are held back,
// never the indexing chunks of the same group. `interactive` is left alone.
// scheduler_shutdown cancels the manual generation batches, stops the run loop and saves the
// BlurHash cache. The process-wide slots are safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "media/thumbnails/backfill_controller.hpp"
#include "core/sqlite/task_queue.hpp"
#include "records/watch_states.hpp"

namespace qm::media {

inline constexpr std::string_view kThumbnailModule = "thumbnails";
inline constexpr std::string_view kBackfillGroup = "backfill";
inline constexpr std::string_view kInteractiveGroup = "interactive";
inline constexpr std::string_view kManualBatchTag = "batch";
inline constexpr std::string_view kManualBatchTagValue = "manual-thumbnail-generation";

// B × (0.5 when throttled), rounded half away from zero, at least 1.
unsigned initial_thumbnail_concurrency(std::uint64_t baseline, bool thermal_throttled);

// The batch hooks wired to the process-wide governor (permits, pacing, user activity).
struct ThumbnailBatchHooks;
ThumbnailBatchHooks governor_batch_hooks();

// Builds the queue at `db_path`; on a corrupt file deletes it (and -wal, -shm) and tries once
// more. Logs the lines of the start; null when the queue is unavailable. Unless `base` brings
// its own, the executor threads are named and put in background mode.
std::shared_ptr<core::TaskQueue> build_thumbnail_queue(const std::filesystem::path& db_path, unsigned concurrency,
                                                       core::QueueOptions base = {});

// What the backfill controller does to `queue`: the `backfill` limit and the hold on the idle
// fill-in's batches.
BackfillInputs backfill_queue_inputs(std::shared_ptr<core::TaskQueue> queue, std::function<double()> cpu_share,
                                     std::function<bool()> user_active, std::function<bool()> wants_phase);

// THUMBNAIL_SCHEDULER: empty until start_thumbnail_scheduler succeeded.
std::shared_ptr<core::TaskQueue> thumbnail_scheduler();
// THUMB_AUTO_FILL_ACTIVE: set by the idle fill-in while its generation runs.
std::atomic<bool>& thumb_auto_fill_active();

// Opens app_data_dir()/tasks.db, fills the slots and starts the run loop, the concurrency
// controller and the thumbnail count watcher on threads of their own. Once per process.
void start_thumbnail_scheduler();

// The live generation state: the value of the state bridge's ThumbnailGenState watch (changed
// only through the bridge's named thumbnail updates).
ThumbnailGenState thumbnail_gen_state();

// At exit: state "shutdown", manual batches cancelled, the run loop stopped, BlurHash saved.
void scheduler_shutdown();
// After the shutdown, until the run loop has let its running batches return: the exit waits
// for this (within its limit) so that an interrupted batch goes back to the queue unharmed.
bool thumbnail_queue_winding_down();

// RAII form for the application's managed state.
struct SchedulerShutdownGuard {
    SchedulerShutdownGuard() = default;
    SchedulerShutdownGuard(const SchedulerShutdownGuard&) = delete;
    SchedulerShutdownGuard& operator=(const SchedulerShutdownGuard&) = delete;
    ~SchedulerShutdownGuard() { scheduler_shutdown(); }
};

}  // namespace qm::media
