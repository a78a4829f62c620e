// ocr_photo_flight: a batch's photos on their way through the text recogniser: each read on a
// thread of its own (within the photo limit), as many at once as the engine's concurrency
// target, their results taken one at a time as they arrive. A stall watchdog gives up on a
// batch whose photos stop completing; the threads it leaves behind end on their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "records/ocr_worker_lines.hpp"
#include "service/ocr/ocr_backfill.hpp"

namespace qm::service::ocr_parts {

// One finished photo of a batch.
struct PhotoRead {
    std::string path;
    Result<std::vector<TextLine>> lines;
};

// Completions of the photo threads; shared with them so a thread left behind by the watchdog
// still has somewhere to put its result.
struct Completions {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<PhotoRead> items;
    void push(PhotoRead item);
    std::optional<PhotoRead> pop_for(std::chrono::milliseconds limit);
};

struct Flight {
    const std::vector<std::string>& paths;
    OcrBackfillLimits limits;
    std::shared_ptr<Completions> done = std::make_shared<Completions>();
    std::size_t next = 0, in_flight = 0, timeouts = 0;
    bool stopped = false, cancelled = false;

    // Starts photos until the concurrency target is in flight (none once cancelled).
    void fill();
};

// The next photo done, or none: the stall watchdog fired, or the exit came. Taken in slices, so
// the exit does not wait out the watchdog: once exiting, a photo in flight gets one second (the
// stopped pool fails its jobs at once).
std::optional<PhotoRead> next_done(Flight& f);

}  // namespace qm::service::ocr_parts
