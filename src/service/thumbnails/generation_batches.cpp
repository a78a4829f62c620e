/*
 * Splits a list of photos into thumbnail batches, submits them to the task queue and follows them
 * until each has ended. submit_batches records every accepted batch in the Run; drain_batches then
 * feeds queue events to take_event and silent ticks to take_silence, both of which take batches
 * out of run.waiting. Events can be missed, so the thumbnail files serve as a second source:
 * recover_finished_batches counts a batch as made once all its thumbnails are current. The drain
 * ends when nothing is waited for, on a stop, or with an error when the queue is gone.
 */
#include "service/thumbnails/generation_batches.hpp"

#include <algorithm>
#include <iterator>

#include "core/log/logger.hpp"
#include "media/thumbnails/thumbnail_scheduler.hpp"
#include "media/thumbnails/thumbnail_task.hpp"
#include "service/thumbnails/thumbnail_progress.hpp"

namespace qm::service::generation {

namespace {

constexpr std::string_view kLog = "quillmere_lib::media::thumbnail";

using core::TaskEvent;

// Selects by the tag that submit_batches puts on its batches, not by key. A failure is only
// logged, as the caller has already closed its counts.
void cancel_tagged(core::TaskQueue& queue) {
    auto n = queue.cancel_by_tag(media::kManualBatchTag, media::kManualBatchTagValue);
    if (n) {
        log::info(kLog, "[Thumbnail] Cancelled {} pending generation tasks", *n);
    } else {
        log::warn(kLog, "[Thumbnail] Failed to cancel tasks: {}", n.error().message);
    }
}

// One event of the queue for the run; an error when the queue closed under it.
Result<void> take_event(const TaskEvent& e, Run& run) {
    using Kind = TaskEvent::Kind;
    // The queue also reports keys this run does not wait for. This has to be read before drop is
    // called below.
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
                // The count is looked up after the drop, so drop must leave the batch's entry in
                // counts alone.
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
            // A batch that will be retried stays in waiting; a later event or the file check
            // settles it.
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
            // A completion may be among the missed events, so the files are asked instead.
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
        // This empties waiting, so the loop in drain_batches ends normally: reaching the limit
        // shows as failed photos, not as an error.
        run.give_up_waiting();
        return {};
    }
    // Asked again on each silent tick before the limit, because the queue can go away during a
    // run.
    if (!env.scheduler()) return fail("thumbnail task queue has disappeared");
    // The cap at the set's size keeps std::next from running past the end when fewer than three
    // batches are left.
    std::vector<std::string> first(run.waiting.begin(),
                                   std::next(run.waiting.begin(), std::min<std::size_t>(3, run.waiting.size())));
    log::debug(kLog, "[Thumbnail] Still waiting for {} batches ({} images), first few: {}", run.waiting.size(),
               run.waiting_photos(), fmt::join(first, ", "));
    if (auto taken = run.recover_finished_batches(); taken > 0)
        log::debug(kLog, "[Thumbnail] Timeout recovery removed {} finished batches", taken / 5);
    run.publish("processing", false);
    return {};
}

}  // namespace

void Run::publish(std::string status, bool done) {
    publish_thumbnail_progress({generated, completed, failed, total_, processing(), std::move(status), done},
                               started_);
}

std::uint64_t Run::waiting_photos() const {
    std::uint64_t n = 0;
    for (const auto& k : waiting) n += count_of(k);
    return n;
}

// Counts photos, not batches, and only those of batches reported as started.
std::uint64_t Run::processing() const {
    std::uint64_t n = 0;
    for (const auto& k : dispatched) n += count_of(k);
    return n;
}

// The photos are counted first, since waiting_photos reads the set that is cleared next.
void Run::give_up_waiting() {
    finish(waiting_photos(), false);
    waiting.clear();
    dispatched.clear();
    if (auto q = env_.scheduler()) cancel_tagged(*q);
}

// Returns the number of photos recovered, not of batches. A batch with even one thumbnail that is
// not current stays in waiting.
std::uint64_t Run::recover_finished_batches() {
    std::uint64_t taken = 0;
    for (auto it = waiting.begin(); it != waiting.end();) {
        // The key is copied and the iterator moved on first, so that removing this entry in drop
        // does not invalidate the loop.
        const std::string key = *it++;
        auto b = batches.find(key);
        // With no paths to check there is no proof that the batch was made, so it stays in
        // waiting.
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

// Builds all batches first and submits them in one call, then settles each outcome. A rejected
// batch is finished as failed at once; an accepted one is entered in counts, waiting and batches
// under the key it finally got.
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
                // Moving past the returned number matters because the batches are submitted only
                // later: the queue would still call this key free, and two batches would share it.
                ++index;
                return key;
            }
        }
    };
    std::vector<core::TaskSubmission> submissions;
    std::vector<std::vector<std::string>> batch_paths;
    // A stop ends the building only. Batches built by then are still submitted, and drain_batches
    // gives them up.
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
        // Outcomes are matched to submissions by position. If the whole call failed, each batch
        // gets that same error.
        Result<core::SubmitOutcome> outcome = outcomes ? Result<core::SubmitOutcome>((*outcomes)[b])
                                                       : Result<core::SubmitOutcome>(std::unexpected(outcomes.error()));
        // A key taken since it was chosen (another run's copy submitting at once).
        while (outcome && *outcome == core::SubmitOutcome::already_queued) {
            // The label repeats the key, so both change together.
            submission.key = free_key();
            submission.label = submission.key;
            outcome = queue.submit(media::kThumbnailModule, submission);
        }
        if (!outcome) {
            log::error(kLog, "[Thumbnail] Batch {} submission failed: {}", submission.key, outcome.error().message);
            run.finish(batch_paths[b].size(), false);
            continue;
        }
        // The size is read before the paths are moved away below.
        run.counts[submission.key] = batch_paths[b].size();
        run.waiting.insert(submission.key);
        run.batches[submission.key] = std::move(batch_paths[b]);
    }
    if (stop.stop_requested()) {
        // Photos that never reached a batch are finished as failed, so that the run's total is
        // accounted for. With a total of 100, completed at 10 and 60 photos waited for, 30 are
        // left. The min keeps the unsigned subtraction from wrapping.
        const std::uint64_t submitted_or_failed = run.completed + run.waiting_photos();
        run.finish(run.total() - std::min(run.total(), submitted_or_failed), false);
    }
}

// Gives true when the run was stopped, false when it ended without a stop, and an error when the
// queue closed or disappeared.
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
            // An empty slice is not yet a silent tick. With a tick of 3 s, about thirty slices of
            // 100 ms pass before one is counted.
            if (Clock::now() - last_event < env.tick) continue;
            last_event = Clock::now();
            if (auto heard = take_silence(env, ++timeouts, run); !heard) return std::unexpected(heard.error());
            continue;
        }
        // An event for any key resets the count, so the limit applies to silent ticks in a row.
        timeouts = 0;
        last_event = Clock::now();
        if (auto taken = take_event(*e, run); !taken) return std::unexpected(taken.error());
    }
    // A stop that arrives while the last batch is ending is still reported as a stop.
    return stop.stop_requested();
}

}  // namespace qm::service::generation
