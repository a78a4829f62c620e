// similar_stage_progress: the progress callback of the duplicate scan's similar stage. It stops
// the stage once the scan is cancelled, and otherwise reports {stage "similar", current, total}
// at most once per 250 ms; the final call (current == total) always reports. One instance per
// scan, called from the thread that runs the stage.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "core/clock.hpp"
#include "records/cleanup_records.hpp"

namespace qm::service {

inline constexpr std::chrono::milliseconds kSimilarProgressSpacing{250};

class SimilarStageProgress {
public:
    using Sink = std::function<void(const DuplicateProgress&)>;  // a failed send is the sink's to ignore

    // The stage begins now: the first record waits 250 ms from here.
    SimilarStageProgress(const std::atomic<bool>& cancel, Sink sink, core::Clock& clock = core::system_clock());

    // True to let the stage go on.
    bool operator()(std::uint64_t current, std::uint64_t total);

private:
    const std::atomic<bool>& cancel_;
    Sink sink_;
    core::Clock& clock_;
    core::Clock::time_point last_sent_;
};

}  // namespace qm::service
