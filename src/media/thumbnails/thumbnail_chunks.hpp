// thumbnail_chunks: the thumbnails of one indexing batch, made through the task queue before
// the batch is decoded. The photos without a current thumbnail (missing, unusable, or older than
// the photo) go in sorted chunks of five
// ("chunk_<run>_<n>", group backfill); the call waits until each chunk has left the queue.
// - A chunk stops being waited for on every final outcome: completed, failed without a retry,
//   cancelled, expired or dead-lettered. A chunk that will be retried keeps waiting.
// - After a lag (events missed) the call asks the queue which of its keys are still live.
// - The wait also ends when `stop_requested` answers true, when the queue closes, after a wait
//   without any event while the queue cannot start tasks, or after `silence_limit` waits
//   without any event.
// Answers the estimated number made: the submitted photos, less five per chunk still waiting
// and the photos of chunks that ended without completing. Blocks its thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace qm::core {
class TaskQueue;
}

namespace qm::media {

inline constexpr std::size_t kThumbnailChunkSize = 5;

// Against the process-wide queue and thumbnail folder; fails when the queue is not running
// and some photo lacks a thumbnail.
Result<std::uint64_t> generate_thumbnails_chunked(std::vector<std::string> paths,
                                                  const std::function<bool()>& stop_requested,
                                                  std::chrono::milliseconds wait = std::chrono::seconds(3),
                                                  int silence_limit = 200);
class ThumbnailLayout;
Result<std::uint64_t> generate_thumbnails_chunked(core::TaskQueue& queue, const ThumbnailLayout& layout,
                                                  std::vector<std::string> paths,
                                                  const std::function<bool()>& stop_requested,
                                                  std::chrono::milliseconds wait, int silence_limit);

}  // namespace qm::media
