// ocr_backfill_parts: what the backfill's run, its batches and their photo reads share: the
// application's exit and the waits it ends, the cancel of the current batch, the count of
// batches and photo threads still going (the exit's busy probe), and the limits start-up set.
// Internal to service/ocr; safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "service/ocr/ocr_backfill.hpp"

namespace qm::service::ocr_parts {

// The application's exit: set once, never cleared; the waits below end on it at once.
bool exiting();
void begin_exit();
// Sleeps `d` unless the exit comes first; false when exiting.
bool wait_unless_exiting(std::chrono::milliseconds d);
// wait_while_user_active in steps, so the exit does not wait for the user to go idle.
void wait_while_user_active_unless_exiting(std::chrono::milliseconds limit);

// The process's switches, never freed.
struct Switches {
    std::atomic<bool> batch_cancel{false};
    std::atomic<int> batches{0};        // batches in progress, the run's and backfill_ocr's
    std::atomic<int> photo_threads{0};  // photo threads still running, a stalled batch's included
};
Switches& switches();

// Counts a batch in progress for as long as it lives.
struct BatchScope {
    BatchScope() { ++switches().batches; }
    ~BatchScope() { --switches().batches; }
    BatchScope(const BatchScope&) = delete;
    BatchScope& operator=(const BatchScope&) = delete;
};

OcrBackfillLimits backfill_limits();
void set_backfill_limits(const OcrBackfillLimits& limits);

// a − b, or 0 when b is the larger (photos left to do).
inline std::uint64_t minus(std::int64_t a, std::int64_t b) { return a > b ? static_cast<std::uint64_t>(a - b) : 0; }

}  // namespace qm::service::ocr_parts
