// thumbnail_generation: the run that makes every missing thumbnail of the library through the
// persistent task queue, and the commands around it.
// - A run lists the photo files the indexer's walk finds, starts the light-record pass over them,
//   keeps those without a current thumbnail (sorted), submits them in batches of 5 ("batch_<n>",
//   group backfill, tag batch=manual-thumbnail-generation; a number an earlier run's task still
//   holds in the queue is skipped) in one transaction, so a kill leaves all of them queued or
//   none; it says "queued" only then, and follows the queue's events until every batch has
//   finished; a lagged listener, a 3-second silence or a completion of a key it
//   does not wait for makes it look at the thumbnail files (recovery). After 100 silent waits it
//   gives up and counts the waiting photos as failed.
// - One run at a time: a second start answers (0, 0) at once. The run's cancel token exists from
//   its start, so a stop during the scan or the submissions ends it too.
// - Every end publishes a final snapshot with running false ("done", "cancelled", or "error"
//   for a run that could not go on), so no one ever sees a phantom run.
// All blocking: run them on blocking threads. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/sqlite/task_queue.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "platform/error.hpp"

namespace qm::service {

inline constexpr std::size_t kGenerationBatchSize = 5;

struct GenerationCounts {
    std::uint64_t generated = 0;
    std::uint64_t failed = 0;
    bool operator==(const GenerationCounts&) const = default;
};

// What a run works against; the application's values come from app_generation_env().
struct GenerationEnv {
    std::function<std::vector<std::string>()> list_photos;
    std::function<std::shared_ptr<core::TaskQueue>()> scheduler;
    const media::ThumbnailLayout* layout = nullptr;
    std::function<void(std::vector<std::string>)> spawn_light_records;
    std::chrono::milliseconds tick = std::chrono::seconds(3);
    int max_timeouts = 100;
};
GenerationEnv app_generation_env();

Result<GenerationCounts> run_thumbnail_generation(const GenerationEnv& env);
Result<GenerationCounts> start_thumbnail_generation();  // the application's env
bool thumbnail_generation_running();

// Cancels the current run's token (if any) and applies the cancelled update; the stop command.
void stop_thumbnail_generation();
// Cancels the current run's token only; true when there was one (cache clearing).
bool cancel_thumbnail_generation();

// The command answers.
std::vector<std::string> get_all_image_paths();
// Queues one interactive task per photo whose thumbnail is missing, unusable or older than the
// photo, each path once; fails only when some thumbnail is missing and the queue is not running.
Result<void> prefetch_thumbnails(std::vector<std::string> paths);
Result<void> prefetch_thumbnails(std::vector<std::string> paths, core::TaskQueue* queue,
                                 const media::ThumbnailLayout& layout);

}  // namespace qm::service
