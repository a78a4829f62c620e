// backfill_controller: the 3-second controller of the queue's `backfill` group and the watcher
// of the thumbnail count, both driven by explicit ticks so that tests step them.
// - The controller derives the group's limit from the hardware baseline, the user's activity
//   and the smoothed CPU share; while the idle fill-in runs it also asks for the `Thumbnail`
//   phase, and while the phase is refused it holds the fill-in's own batches back. The group
//   itself is never parked for that: the indexing chunks that share it are what the phase's
//   holder (indexing) waits on. It calls `set_limit` and `hold_fill_in` only on a change.
// - The count watcher counts the thumbnail folder only while batches execute and publishes
//   `thumbnail_count` (and, outside a generation run, `percent`) only when the count changed.
// Neither is thread-safe by itself: one thread ticks each.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/governor/background_phase.hpp"

namespace qm::media {

// The `backfill` limit for one controller tick (without the phase rule).
unsigned backfill_limit_for(std::uint64_t baseline, double cpu_share, bool user_active);

struct BackfillInputs {
    std::function<double()> cpu_share;        // smoothed CPU share of the machine, 0..1
    std::function<bool()> user_active;
    std::function<bool()> wants_phase;        // a generation run of the idle fill-in is under way
    std::function<void(unsigned)> set_limit;  // of the `backfill` group
    std::function<void(bool)> hold_fill_in;   // the fill-in's batches wait (true) or may run
};

class BackfillController {
public:
    // `phase` null: phase mode is off and no guard is ever taken.
    BackfillController(std::uint64_t baseline, unsigned initial_limit, core::PhaseToken* phase, BackfillInputs inputs);

    void tick();
    void release_phase();  // also lets the fill-in's batches go
    unsigned last_limit() const { return last_limit_; }
    bool holds_phase() const { return guard_.has_value(); }
    bool holds_fill_in_back() const { return holding_; }

private:
    std::uint64_t baseline_;
    unsigned last_limit_;
    core::PhaseToken* phase_;
    BackfillInputs in_;
    std::optional<core::PhaseGuard> guard_;
    bool holding_ = false;
};

// Ticks at once and then every `period` until `stop`; gives the phase back at the end.
void run_backfill_controller(BackfillController& controller, std::stop_token stop,
                             std::chrono::milliseconds period = std::chrono::seconds(3));

// Publishes through the state bridge's named update (thumbnail_gen_state_set).
class ThumbnailCountWatch {
public:
    ThumbnailCountWatch(std::function<std::uint64_t()> batches_running, std::function<std::uint64_t()> count_files);
    void tick();

private:
    std::function<std::uint64_t()> batches_running_;
    std::function<std::uint64_t()> count_files_;
    std::optional<std::uint64_t> published_;
};

}  // namespace qm::media
