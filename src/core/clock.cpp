#include "core/clock.hpp"

#include <thread>

namespace qm::core {
namespace {

class SteadyClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(duration d) override {
        if (d > duration::zero()) std::this_thread::sleep_for(d);
    }
};

}  // namespace

// Never destroyed: timer threads (a watch's trailing emit) may still read it while the process
// runs its static destructors.
Clock& system_clock() {
    static SteadyClock* clock = new SteadyClock;
    return *clock;
}

// A large start keeps "now minus a few hours" well inside the clock's range.
ManualClock::ManualClock() : now_(std::chrono::hours(24 * 365)) {}

Clock::time_point ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::sleep_for(duration d) {
    if (d <= duration::zero()) return;
    std::lock_guard lock(mutex_);
    now_ += d;
    slept_ += d;
}

void ManualClock::advance(duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
}

Clock::duration ManualClock::slept() const {
    std::lock_guard lock(mutex_);
    return slept_;
}

}  // namespace qm::core
