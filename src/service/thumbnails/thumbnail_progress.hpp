// thumbnail_progress: what a generation run shows of itself in the ThumbnailGenState watch, and
// the one-time fill of the library totals outside a run.
// - publish_thumbnail_progress turns a run's counters into a snapshot through the bridge's named
//   update; a snapshot equal to the last one (counters, status, done) is dropped. A final one
//   (done) starts the disk-limit clean-up of the thumbnail folder on a thread of its own.
// - refresh_thumbnail_gen_state fills the totals while the state is still blank (total 0, no run).
// Safe from any thread; the refresh counts the thumbnail folder inline (run it on a blocking thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qm::service {

struct ProgressSnapshot {
    std::uint64_t generated = 0, completed = 0, failed = 0, total = 0, processing = 0;
    std::string status;
    bool done = false;
    bool operator==(const ProgressSnapshot&) const = default;
};

void publish_thumbnail_progress(const ProgressSnapshot& snapshot, std::chrono::steady_clock::time_point started_at);
// Forgets the last published snapshot (tests).
void reset_thumbnail_progress();

void refresh_thumbnail_gen_state();

}  // namespace qm::service
