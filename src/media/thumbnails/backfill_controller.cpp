/*
 * Adjusts the backfill group one tick at a time and publishes the thumbnail count when it moves. A
 * controller tick reads its inputs through callbacks, settles the phase guard, then passes on what
 * changed. The runner repeats the tick until a stop, and only then releases guard and hold.
 */
#include "media/thumbnails/backfill_controller.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "bridge/watch_updates.hpp"
#include "core/log/logger.hpp"

namespace qm::media {

namespace {

constexpr std::string_view kLog = "quillmere_lib::media::thumbnail";

}  // namespace

// Baseline 5 gives 2 for an active user (8/4) or above 95% CPU (5/2), 5 below 60% and 3 between
// (15/4). Baselines 0 and 1 give 1 on every path.
unsigned backfill_limit_for(std::uint64_t baseline, double cpu, bool active) {
    const auto b = static_cast<unsigned>(std::max<std::uint64_t>(1, baseline));
    if (active) return (b + 3) / 4;
    if (cpu > 0.95) return std::max(1u, b / 2);
    if (cpu < 0.6) return b;
    return std::max(1u, 3 * b / 4);
}

BackfillController::BackfillController(std::uint64_t baseline, unsigned initial_limit, core::PhaseToken* phase,
                                       BackfillInputs inputs)
    : baseline_(baseline), last_limit_(initial_limit), phase_(phase), in_(std::move(inputs)) {}

void BackfillController::tick() {
    // Unset inputs count as an idle machine and an absent user, which yields the full baseline.
    const double cpu = in_.cpu_share ? in_.cpu_share() : 0.0;
    const bool active = in_.user_active && in_.user_active();
    const unsigned n = backfill_limit_for(baseline_, cpu, active);
    // Starts from false on each tick, so the hold lifts on the first tick that is not refused. A
    // refusal leaves n as computed.
    bool hold = false;
    if (phase_ != nullptr) {
        const bool want = in_.wants_phase && in_.wants_phase();
        // Taken over by another phase since the last tick: the guard no longer means anything.
        if (guard_ && !phase_->is_current_phase(core::BackgroundPhase::Thumbnail)) guard_.reset();
        if (!want) {
            guard_.reset();
        } else if (!guard_) {
            auto g = phase_->enter_phase(core::BackgroundPhase::Thumbnail);
            if (g.state() == core::PhaseGuard::State::held) guard_.emplace(std::move(g));
            else if (g.state() == core::PhaseGuard::State::refused) hold = true;
        }
    }
    if (n == last_limit_ && hold == holding_) return;
    if (n != last_limit_ && in_.set_limit) in_.set_limit(n);
    if (hold != holding_ && in_.hold_fill_in) in_.hold_fill_in(hold);
    log::debug(kLog, "[TaskScheduler] 动态并发: backfill {} -> {} (cpu={:.0f}%, user_active={}){}", last_limit_, n,
               cpu * 100, active, hold ? " 相位让位" : "");
    last_limit_ = n;
    holding_ = hold;
}

void BackfillController::release_phase() {
    guard_.reset();
    // A second call sends nothing, as holding_ is already false by then.
    if (holding_ && in_.hold_fill_in) in_.hold_fill_in(false);
    holding_ = false;
}

void run_backfill_controller(BackfillController& controller, std::stop_token stop, std::chrono::milliseconds period) {
    std::mutex m;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
        controller.tick();
        std::unique_lock lock(m);
        // A stop wakes this wait early, and the loop condition then ends the loop without another
        // tick.
        cv.wait_for(lock, stop, period, [] { return false; });
    }
    controller.release_phase();
}

ThumbnailCountWatch::ThumbnailCountWatch(std::function<std::uint64_t()> batches_running,
                                         std::function<std::uint64_t()> count_files)
    : batches_running_(std::move(batches_running)), count_files_(std::move(count_files)) {}

void ThumbnailCountWatch::tick() {
    // An idle application scans no folder.
    if (batches_running_() == 0) return;
    const std::uint64_t count = count_files_();
    // published_ starts empty, so the first count is sent even when it is 0.
    if (published_ && *published_ == count) return;
    published_ = count;
    bridge::thumbnail_gen_state_set(count);
}

}  // namespace qm::media
