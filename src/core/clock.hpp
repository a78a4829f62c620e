// clock: the monotonic time source of the pacing code, injectable so that throttling,
// duty cycle and the phase token can be driven by a simulated clock in tests.
// `system_clock()` is the real steady clock; `ManualClock` moves only when told to
// (its sleep_for advances it at once). Both are safe from any thread.
#pragma once

#include <chrono>
#include <mutex>

namespace qm::core {

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    virtual void sleep_for(duration d) = 0;  // blocks the calling thread (real clock)
};

Clock& system_clock();

class ManualClock final : public Clock {
public:
    ManualClock();  // starts at an arbitrary instant well after the steady clock's epoch
    time_point now() const override;
    void sleep_for(duration d) override;  // advances the clock by d and counts it as slept
    void advance(duration d);
    duration slept() const;  // total of every sleep_for so far

private:
    mutable std::mutex mutex_;
    time_point now_;
    duration slept_{};
};

}  // namespace qm::core
