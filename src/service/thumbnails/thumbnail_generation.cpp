#include "service/thumbnails/thumbnail_generation.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <stop_token>

#include "bridge/watch_updates.hpp"
#include "core/governor/hardware_profile.hpp"
#include "core/log/logger.hpp"
#include "core/governor/power_watch.hpp"
#include "media/thumbnails/thumbnail_scheduler.hpp"
#include "media/thumbnails/thumbnail_task.hpp"
#include "service/indexing/light_records.hpp"
#include "service/indexing/thumbnail_totals.hpp"
#include "service/thumbnails/thumbnail_progress.hpp"

namespace qm::service {

namespace {

constexpr std::string_view kLog = "quillmere_lib::media::thumbnail";
constexpr std::string_view kQueueLog = "quillmere_lib::media::task_scheduler";

std::atomic<bool> g_running{false};  // THUMBNAIL_GEN_RUNNING
std::mutex g_cancel_mutex;
std::optional<std::stop_source> g_cancel;  // THUMBNAIL_GEN_CANCEL

using Clock = std::chrono::steady_clock;
using core::TaskEvent;

struct RunningFlag {
    ~RunningFlag() { g_running = false; }
};

void cancel_tagged(core::TaskQueue& queue) {
    auto n = queue.cancel_by_tag(media::kManualBatchTag, media::kManualBatchTagValue);
    if (n) {
        log::info(kLog, "[Thumbnail] Cancelled {} pending generation tasks", *n);
    } else {
        log::warn(kLog, "[Thumbnail] Failed to cancel tasks: {}", n.error().message);
    }
}

unsigned thumbnail_concurrency() {
    return media::initial_thumbnail_concurrency(core::thumbnail_baseline_concurrency(core::hardware_profile()),
                                                core::power_state().thermal_throttled);
}

// The bookkeeping of one run; every change adds to completed what it adds to generated or failed.
class Run {
public:
    Run(const GenerationEnv& env, std::uint64_t total, Clock::time_point started)
        : env_(env), total_(total), started_(started) {}

    std::uint64_t total() const { return total_; }
    Clock::time_point started() const { return started_; }
    void publish(std::string status, bool done) {
        publish_thumbnail_progress({generated, completed, failed, total_, processing(), std::move(status), done},
                                   started_);
    }
    void finish(std::uint64_t photos, bool ok) {
        (ok ? generated : failed) += photos;
        completed += photos;
    }
    std::uint64_t count_of(const std::string& key) const {
        auto it = counts.find(key);
        return it == counts.end() ? 0 : it->second;
    }
    void drop(const std::string& key) {
        waiting.erase(key);
        dispatched.erase(key);
    }
    std::uint64_t waiting_photos() const {
        std::uint64_t n = 0;
        for (const auto& k : waiting) n += count_of(k);
        return n;
    }
    std::uint64_t processing() const {
        std::uint64_t n = 0;
        for (const auto& k : dispatched) n += count_of(k);
        return n;
    }
    // Every batch still waited for ends as failed; the queue's copies of them are cancelled.
    void give_up_waiting() {
        finish(waiting_photos(), false);
        waiting.clear();
        dispatched.clear();
        if (auto q = env_.scheduler()) cancel_tagged(*q);
    }
    // Batches whose every photo has a current thumbnail by now count as generated.
    std::uint64_t recover_finished_batches() {
        std::uint64_t taken = 0;
        for (auto it = waiting.begin(); it != waiting.end();) {
            const std::string key = *it++;
            auto b = batches.find(key);
            if (b == batches.end()) continue;
            const bool all = std::all_of(b->second.begin(), b->second.end(), [&](const std::string& p) {
                return media::thumbnail_is_current(env_.layout->thumbnail_path_for(p), p);
            });
            if (!all) continue;
            const auto n = count_of(key);
            drop(key);
            finish(n, true);
            taken += n;
            publish("processing", false);
        }
        return taken;
    }

    std::map<std::string, std::vector<std::string>> batches;
    std::set<std::string> waiting;
    std::map<std::string, std::uint64_t> counts;
    std::set<std::string> dispatched;
    std::uint64_t generated = 0, failed = 0, completed = 0;

private:
    const GenerationEnv& env_;
    std::uint64_t total_;
    Clock::time_point started_;
};

// The run's cancel token, registered for stop_thumbnail_generation while the run lives: it
// exists from the start, so a stop during the scan or the submissions counts too.
class CancelRegistration {
public:
    CancelRegistration() {
        std::lock_guard lock(g_cancel_mutex);
        g_cancel = source_;
    }
    ~CancelRegistration() {
        std::lock_guard lock(g_cancel_mutex);
        if (g_cancel && g_cancel->get_token() == source_.get_token()) g_cancel.reset();
    }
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
    if (env.spawn_light_records && !photos.empty()) env.spawn_light_records(photos);
    std::erase_if(photos, [&](const std::string& p) {
        return media::thumbnail_is_current(env.layout->thumbnail_path_for(p), p);
    });
    std::sort(photos.begin(), photos.end());
    if (photos.empty()) log::info(kLog, "[Thumbnail] 无缺失缩略图（扫描到 {} 张照片），跳过生成", found);
    return photos;
}

// The submission: the photos in batches of kGenerationBatchSize, all in one transaction, so a
// kill leaves every photo of the run queued or none of them. A batch that could not be
// submitted counts as failed; after a stop, so do the photos never put in a batch.
void submit_batches(const GenerationEnv& env, core::TaskQueue& queue, const std::vector<std::string>& photos,
                    const std::stop_token& stop, Run& run) {
    // The key may still be queued by an earlier run (a stopped run's batch still running, a
    // killed run's batches pending again at start-up): that task holds its own photos, not these,
    // and its completion would count them as made. Such a batch takes the next free number.
    std::size_t index = 0;
    const auto free_key = [&] {
        for (;; ++index) {
            std::string key = fmt::format("batch_{}", index);
            auto live = queue.is_live(media::kThumbnailModule, key);
            if (!live || !*live) {
                ++index;
                return key;
            }
        }
    };
    std::vector<core::TaskSubmission> submissions;
    std::vector<std::vector<std::string>> batch_paths;
    for (std::size_t i = 0; i < photos.size() && !stop.stop_requested(); i += kGenerationBatchSize) {
        std::vector<ThumbnailTaskPayload> items;
        std::vector<std::string> paths;
        for (std::size_t j = i; j < std::min(photos.size(), i + kGenerationBatchSize); ++j) {
            items.push_back({photos[j], env.layout->thumbnail_path_for(photos[j]), std::string(), std::nullopt});
            paths.push_back(photos[j]);
        }
        auto submission =
            media::build_thumbnail_batch_submission(free_key(), std::move(items), std::string(media::kBackfillGroup));
        submission.tags.emplace_back(media::kManualBatchTag, media::kManualBatchTagValue);
        submissions.push_back(std::move(submission));
        batch_paths.push_back(std::move(paths));
    }
    log::debug(kLog, "[Thumbnail] Submitting {} batches", submissions.size());
    auto outcomes = queue.submit_all(media::kThumbnailModule, submissions);
    for (std::size_t b = 0; b < submissions.size(); ++b) {
        auto& submission = submissions[b];
        Result<core::SubmitOutcome> outcome = outcomes ? Result<core::SubmitOutcome>((*outcomes)[b])
                                                       : Result<core::SubmitOutcome>(std::unexpected(outcomes.error()));
        // A key taken since it was chosen (another run's copy submitting at once).
        while (outcome && *outcome == core::SubmitOutcome::already_queued) {
            submission.key = free_key();
            submission.label = submission.key;
            outcome = queue.submit(media::kThumbnailModule, submission);
        }
        if (!outcome) {
            log::error(kLog, "[Thumbnail] Batch {} submission failed: {}", submission.key, outcome.error().message);
            run.finish(batch_paths[b].size(), false);
            continue;
        }
        run.counts[submission.key] = batch_paths[b].size();
        run.waiting.insert(submission.key);
        run.batches[submission.key] = std::move(batch_paths[b]);
    }
    if (stop.stop_requested()) {
        const std::uint64_t submitted_or_failed = run.completed + run.waiting_photos();
        run.finish(run.total() - std::min(run.total(), submitted_or_failed), false);
    }
}

// One event of the queue for the run; an error when the queue closed under it.
Result<void> take_event(const TaskEvent& e, Run& run) {
    using Kind = TaskEvent::Kind;
    const bool ours = run.waiting.contains(e.key);
    switch (e.kind) {
        case Kind::started:
            log::debug(kLog, "[Thumbnail] Batch dispatched: {}", e.key);
            run.dispatched.insert(e.key);
            break;
        case Kind::completed:
            log::debug(kLog, "[Thumbnail] Received Completed event for key={}", e.key);
            if (ours) {
                run.drop(e.key);
                run.finish(run.count_of(e.key), true);
                log::debug(kLog, "[Thumbnail] completed_count={}", run.completed);
            } else {
                log::debug(kLog, "[Thumbnail] DEBUG: key {} not found in waiting, scanning finished batches", e.key);
                run.recover_finished_batches();
            }
            break;
        case Kind::failed:
            if (!ours) break;
            log::warn(kLog, "[Thumbnail] Batch {} failed (will retry: {}): {}", e.key, e.will_retry, e.message);
            if (!e.will_retry) {
                run.drop(e.key);
                run.finish(run.count_of(e.key), false);
            }
            break;
        case Kind::cancelled:
        case Kind::expired:
        case Kind::dead_lettered:
            if (!ours) break;
            run.drop(e.key);
            run.finish(run.count_of(e.key), false);
            log::warn(kLog, "[Thumbnail] Batch {} {} {}", e.key, core::event_kind_name(e.kind), e.message);
            break;
        case Kind::lagged:
            log::debug(kLog, "[Thumbnail] Event listener lagged by {} events", e.missed);
            run.recover_finished_batches();
            break;
        case Kind::closed:
            return fail("缩略图任务意外中断: {}", "task queue closed");
        default:
            break;
    }
    run.publish("processing", false);
    return {};
}

// A tick without events: the thumbnail files say which batches finished unheard; after the
// run's limit of silent ticks the batches still waited for end as failed. An error when the
// queue is gone.
Result<void> take_silence(const GenerationEnv& env, int timeouts, Run& run) {
    log::debug(kLog, "[Thumbnail] No batch-completed event in last 3s (#{}/{}), still waiting on batches", timeouts,
               env.max_timeouts);
    if (timeouts >= env.max_timeouts) {
        log::error(kLog, "[Thumbnail] Max timeouts reached ({}), forcing exit with {} batches still pending",
                   env.max_timeouts, run.waiting.size());
        run.give_up_waiting();
        return {};
    }
    if (!env.scheduler()) return fail("thumbnail task queue has disappeared");
    std::vector<std::string> first(run.waiting.begin(),
                                   std::next(run.waiting.begin(), std::min<std::size_t>(3, run.waiting.size())));
    log::debug(kLog, "[Thumbnail] Still waiting for {} batches ({} images), first few: {}", run.waiting.size(),
               run.waiting_photos(), fmt::join(first, ", "));
    if (auto taken = run.recover_finished_batches(); taken > 0)
        log::debug(kLog, "[Thumbnail] Timeout recovery removed {} finished batches", taken / 5);
    run.publish("processing", false);
    return {};
}

// The drain: the queue's events until every batch of the run has finished, the user stops the
// run (true) or the queue stays silent past the limit. An error when the queue closed or went.
Result<bool> drain_batches(const GenerationEnv& env, core::EventReceiver& events, const std::stop_token& stop,
                           Run& run) {
    int timeouts = 0;
    auto last_event = Clock::now();
    while (!run.waiting.empty()) {
        if (stop.stop_requested()) {
            log::warn(kLog, "[Thumbnail] Generation stopped by user, cancelling {} pending batches", run.waiting.size());
            run.give_up_waiting();
            return true;
        }
        // Short waits so that a stop is seen at once; the silence timer is the tick.
        const auto slice = std::min<std::chrono::milliseconds>(env.tick, std::chrono::milliseconds(100));
        auto e = events.recv(slice);
        if (!e) {
            if (Clock::now() - last_event < env.tick) continue;
            last_event = Clock::now();
            if (auto heard = take_silence(env, ++timeouts, run); !heard) return std::unexpected(heard.error());
            continue;
        }
        timeouts = 0;
        last_event = Clock::now();
        if (auto taken = take_event(*e, run); !taken) return std::unexpected(taken.error());
    }
    return stop.stop_requested();
}

// The summary: the final snapshot (running false) and the run's line.
GenerationCounts summarise(Run& run, bool stopped_by_user) {
    run.completed = run.total();
    run.dispatched.clear();
    run.publish(stopped_by_user ? "cancelled" : "done", true);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run.started());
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
    CancelRegistration cancel;
    const std::stop_token stop = cancel.token();
    const std::vector<std::string> photos = photos_to_generate(env);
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
    auto events = queue->subscribe();
    log::info(kLog,
              "[Thumbnail] Generating {} thumbnails: batch size {}, concurrency {}, progress every {} batch, target "
              "> 10 photos/s",
              run.total(), kGenerationBatchSize, thumbnail_concurrency(), 1);
    submit_batches(env, *queue, photos, stop, run);
    // Only now are the photos in the persistent queue, which a kill never loses: a state that
    // said "queued" before, with batches submitted one by one, let a kill during the submissions
    // leave photos shown as queued in neither the queue nor the thumbnail folder.
    run.publish("queued", false);
    run.publish("processing", false);
    auto stopped_by_user = drain_batches(env, *events, stop, run);
    if (!stopped_by_user) return end_with_error(stopped_by_user.error());
    return summarise(run, *stopped_by_user);
}

Result<GenerationCounts> start_thumbnail_generation() { return run_thumbnail_generation(app_generation_env()); }

bool cancel_thumbnail_generation() {
    std::lock_guard lock(g_cancel_mutex);
    if (!g_cancel) return false;
    g_cancel->request_stop();
    return true;
}

void stop_thumbnail_generation() {
    log::info(kLog, "[Thumbnail] User requested stop of thumbnail generation");
    if (cancel_thumbnail_generation()) log::info(kLog, "[Thumbnail] Stop token cancelled");
    bridge::thumbnail_gen_state_cancelled();
}

std::vector<std::string> get_all_image_paths() { return list_source_photo_files(); }

Result<void> prefetch_thumbnails(std::vector<std::string> paths) {
    auto queue = media::thumbnail_scheduler();
    return prefetch_thumbnails(std::move(paths), queue.get(), media::thumbnail_layout());
}

Result<void> prefetch_thumbnails(std::vector<std::string> paths, core::TaskQueue* queue,
                                 const media::ThumbnailLayout& layout) {
    std::erase_if(paths, [&](const std::string& p) { return media::thumbnail_is_current(layout.thumbnail_path_for(p), p); });
    std::sort(paths.begin(), paths.end());
    // The queue takes an already queued key as a no-op, but each path is still asked once only.
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    if (paths.empty()) return {};
    if (queue == nullptr) return fail(ErrorCode::not_ready, "thumbnail task scheduler is not initialized");
    for (const auto& p : paths) {
        std::vector<ThumbnailTaskPayload> one{{p, layout.thumbnail_path_for(p), std::string(), std::nullopt}};
        (void)queue->submit(media::kThumbnailModule,
                            media::build_thumbnail_batch_submission(p, std::move(one),
                                                                    std::string(media::kInteractiveGroup)));
    }
    log::info(kQueueLog, "[TaskScheduler] Submitted {} thumbnail tasks", paths.size());
    return {};
}

}  // namespace qm::service
