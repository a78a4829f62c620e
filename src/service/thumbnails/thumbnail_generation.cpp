/*
 * Carries one generation run from the scan to its final counts on the calling thread, and queues
 * single photos on request. run_thumbnail_generation claims g_running, registers a stop source,
 * scans, subscribes to the queue, submits the batches and drains their events; a Run holds the
 * counts through these steps until summarise turns them into the answer. Other threads reach the
 * run only through g_cancel, under its mutex, so a stop is a request that the run notices by its
 * token.
 */
#include "service/thumbnails/thumbnail_generation.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <stop_token>

#include "bridge/watch_updates.hpp"
#include "core/governor/hardware_profile.hpp"
#include "core/log/logger.hpp"
#include "core/governor/power_watch.hpp"
#include "media/thumbnails/thumbnail_scheduler.hpp"
#include "media/thumbnails/thumbnail_task.hpp"
#include "service/indexing/light_records.hpp"
#include "service/indexing/thumbnail_totals.hpp"
#include "service/thumbnails/generation_batches.hpp"

namespace qm::service {

namespace {

constexpr std::string_view kLog = "quillmere_lib::media::thumbnail";
constexpr std::string_view kQueueLog = "quillmere_lib::media::task_scheduler";

// Claimed with exchange, so of two simultaneous starts just one reads false and goes on.
std::atomic<bool> g_running{false};  // THUMBNAIL_GEN_RUNNING
std::mutex g_cancel_mutex;
std::optional<std::stop_source> g_cancel;  // THUMBNAIL_GEN_CANCEL

using generation::Clock;
using generation::Run;

// Must be created only after the exchange has been won; made earlier, a refused start would clear
// the flag of the run that holds it.
struct RunningFlag {
    ~RunningFlag() { g_running = false; }
};

// Feeds only the start line in the log; changing it does not change how many tasks work in
// parallel.
unsigned thumbnail_concurrency() {
    return media::initial_thumbnail_concurrency(core::thumbnail_baseline_concurrency(core::hardware_profile()),
                                                core::power_state().thermal_throttled);
}

// The run's cancel token, registered for stop_thumbnail_generation while the run lives: it
// exists from the start, so a stop during the scan or the submissions counts too.
class CancelRegistration {
public:
    CancelRegistration() {
        std::lock_guard lock(g_cancel_mutex);
        // A copied stop_source shares its stop state, so request_stop on g_cancel is seen by every
        // token taken from source_.
        g_cancel = source_;
    }
    ~CancelRegistration() {
        std::lock_guard lock(g_cancel_mutex);
        // Tokens compare equal when they share a stop state, so this withdraws its own
        // registration and leaves another one in place.
        if (g_cancel && g_cancel->get_token() == source_.get_token()) g_cancel.reset();
    }
    // A copy would share the stop state, and its destructor would withdraw the registration while
    // the original is still in use.
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;
    std::stop_token token() const { return source_.get_token(); }

private:
    std::stop_source source_;
};

// The scan: the listed photos without a current thumbnail, sorted. The light-record pass starts
// over all of them.
std::vector<std::string> photos_to_generate(const GenerationEnv& env) {
    std::vector<std::string> photos = env.list_photos();
    const std::size_t found = photos.size();
    // Handed over before the filter below, because this pass needs the photos that already have a
    // thumbnail as well.
    if (env.spawn_light_records && !photos.empty()) env.spawn_light_records(photos);
    std::erase_if(photos, [&](const std::string& p) {
        return media::thumbnail_is_current(env.layout->thumbnail_path_for(p), p);
    });
    std::sort(photos.begin(), photos.end());
    if (photos.empty()) log::info(kLog, "[Thumbnail] 无缺失缩略图（扫描到 {} 张照片），跳过生成", found);
    return photos;
}

// The summary: the final snapshot (running false) and the run's line.
GenerationCounts summarise(Run& run, bool stopped_by_user) {
    // Closes the count whatever the drain left uncounted. If 5 of 12 photos were counted before a
    // stop, completed still becomes 12 while generated and failed keep their sum of 5.
    run.completed = run.total();
    run.dispatched.clear();
    run.publish(stopped_by_user ? "cancelled" : "done", true);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run.started());
    // The floor of one millisecond avoids a division by zero: 20 photos in 0 ms are logged as
    // 20000/s. The speed is taken from the run's total, so failed photos count in it too.
    const double secs = std::max(static_cast<double>(elapsed.count()) / 1000.0, 0.001);
    log::info(kLog, "[Thumbnail] Generation {}: generated={}, failed={}, elapsed={}ms, speed={:.2f}/s",
              stopped_by_user ? "cancelled" : "completed", run.generated, run.failed, elapsed.count(),
              static_cast<double>(run.total()) / secs);
    return GenerationCounts{run.generated, run.failed};
}

}  // namespace

GenerationEnv app_generation_env() {
    GenerationEnv env;
    env.list_photos = [] { return list_source_photo_files(); };
    env.scheduler = media::thumbnail_scheduler;
    env.layout = &media::thumbnail_layout();
    env.spawn_light_records = [](std::vector<std::string> paths) { spawn_light_record_task(std::move(paths)); };
    return env;
}

bool thumbnail_generation_running() { return g_running.load(); }

Result<GenerationCounts> run_thumbnail_generation(const GenerationEnv& env) {
    if (g_running.exchange(true)) {
        log::warn(kLog, "[Thumbnail] start_thumbnail_generation ignored: a generation loop is already running");
        return GenerationCounts{};
    }
    RunningFlag running_flag;
    // Destroyed before running_flag, in reverse order of declaration, so the registration is gone
    // before a new run can claim g_running.
    CancelRegistration cancel;
    const std::stop_token stop = cancel.token();
    const std::vector<std::string> photos = photos_to_generate(env);
    // Leaves before a Run exists, so a scan that finds nothing to do publishes no snapshot.
    if (photos.empty()) return GenerationCounts{};
    Run run(env, photos.size(), Clock::now());
    // Every way out below publishes a final snapshot, so running never stays true.
    const auto end_with_error = [&](Error e) -> Result<GenerationCounts> {
        run.publish("error", true);
        return std::unexpected(std::move(e));
    };
    auto queue = env.scheduler();
    if (!queue) return end_with_error(Error{ErrorCode::not_ready, "thumbnail task queue is not initialized"});
    if (!queue->has_module(media::kThumbnailModule))
        return end_with_error(Error{ErrorCode::not_ready, "thumbnail task queue has no thumbnails module"});
    // Subscribed before the submission, so that a batch finishing while others are still being
    // submitted does not end unheard.
    auto events = queue->subscribe();
    log::info(kLog,
              "[Thumbnail] Generating {} thumbnails: batch size {}, concurrency {}, progress every {} batch, target "
              "> 10 photos/s",
              run.total(), kGenerationBatchSize, thumbnail_concurrency(), 1);
    generation::submit_batches(env, *queue, photos, stop, run);
    // Only now are the photos in the persistent queue, which a kill never loses: a state that
    // said "queued" before, with batches submitted one by one, let a kill during the submissions
    // leave photos shown as queued in neither the queue nor the thumbnail folder.
    run.publish("queued", false);
    run.publish("processing", false);
    auto stopped_by_user = generation::drain_batches(env, *events, stop, run);
    if (!stopped_by_user) return end_with_error(stopped_by_user.error());
    return summarise(run, *stopped_by_user);
}

Result<GenerationCounts> start_thumbnail_generation() { return run_thumbnail_generation(app_generation_env()); }

bool cancel_thumbnail_generation() {
    std::lock_guard lock(g_cancel_mutex);
    if (!g_cancel) return false;
    g_cancel->request_stop();
    // Also true for a run that was already asked to stop but has not ended; a second request_stop
    // changes nothing.
    return true;
}

void stop_thumbnail_generation() {
    log::info(kLog, "[Thumbnail] User requested stop of thumbnail generation");
    if (cancel_thumbnail_generation()) log::info(kLog, "[Thumbnail] Stop token cancelled");
    // Applied even when no run was registered, unlike in the cache clear, which does so only after
    // cancelling one.
    bridge::thumbnail_gen_state_cancelled();
}

std::vector<std::string> get_all_image_paths() { return list_source_photo_files(); }

Result<void> prefetch_thumbnails(std::vector<std::string> paths) {
    auto queue = media::thumbnail_scheduler();
    // The local shared_ptr keeps the queue alive for the whole call, since the overload takes a
    // bare pointer; null there means no queue.
    return prefetch_thumbnails(std::move(paths), queue.get(), media::thumbnail_layout());
}

Result<void> prefetch_thumbnails(std::vector<std::string> paths, core::TaskQueue* queue,
                                 const media::ThumbnailLayout& layout) {
    std::erase_if(paths, [&](const std::string& p) { return media::thumbnail_is_current(layout.thumbnail_path_for(p), p); });
    // unique drops only neighbours, so the sort has to come first: b, a, b becomes a, b, b and
    // then a, b.
    std::sort(paths.begin(), paths.end());
    // The queue takes an already queued key as a no-op, but each path is still asked once only.
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    if (paths.empty()) return {};
    if (queue == nullptr) return fail(ErrorCode::not_ready, "thumbnail task scheduler is not initialized");
    for (const auto& p : paths) {
        // Each photo travels as a batch of one, so its task does not wait for other photos to be
        // done.
        std::vector<ThumbnailTaskPayload> one{{p, layout.thumbnail_path_for(p), std::string(), std::nullopt}};
        (void)queue->submit(media::kThumbnailModule,
                            media::build_thumbnail_batch_submission(p, std::move(one),
                                                                    std::string(media::kInteractiveGroup)));
    }
    // Counts the paths asked for, not those accepted: the result of each submit is dropped and the
    // loop goes on to the next photo.
    log::info(kQueueLog, "[TaskScheduler] Submitted {} thumbnail tasks", paths.size());
    return {};
}

}  // namespace qm::service
