/*
 * Works out how long background work should pause so that the process's share of all processors
 * falls to a given duty. duty_pause is the pure calculation over one window of wall and CPU time.
 * The two throttles keep the window's start between calls: one for a single user, one behind a
 * mutex for many. They only return the pause and do not sleep.
 */
#include "core/governor/duty_cycle.hpp"

#include <algorithm>
#include <cmath>

#include "core/env_switches.hpp"
#include "platform/cpu_load.hpp"
#include "platform/processors.hpp"

namespace qm::core {
namespace {

class SystemCpuTime final : public CpuTimeSource {
public:
    std::optional<std::uint64_t> process_cpu_us() override { return platform::process_cpu_time_us(); }
    unsigned processors() override { return platform::logical_core_count(); }
};

constexpr std::int64_t kMaxPauseUs = 2'000'000;

}  // namespace

CpuTimeSource& system_cpu_time() {
    static SystemCpuTime source;
    return source;
}

// Finds the wall time over which the CPU time used would equal the duty, and returns what is
// missing. With duty 0.5, 4 processors and 3 s of CPU time in 1 s, usage is 0.75, the target is 3
// / (0.5 * 4) = 1.5 s and the pause 0.5 s.
microseconds duty_pause(double duty, Clock::time_point w0, std::uint64_t c0, Clock::time_point now,
                        std::optional<std::uint64_t> c1, unsigned processors) {
    // A start of 0 stands for a failed reading; without two usable readings there is no pause.
    if (!c1 || c0 == 0 || *c1 < c0) return microseconds(0);
    const auto wall_us = now > w0 ? std::chrono::duration_cast<microseconds>(now - w0).count() : 0;
    if (wall_us <= 0) return microseconds(0);
    // An unknown processor count is taken as 4, which also avoids dividing by zero.
    const double n = processors == 0 ? 4.0 : static_cast<double>(processors);
    const double used = static_cast<double>(*c1 - c0);
    const double usage = used / (n * static_cast<double>(wall_us));
    if (duty >= usage) return microseconds(0);
    const auto target = static_cast<std::int64_t>(used / (duty * n));
    const std::int64_t pause = target - wall_us;
    if (pause <= 0) return microseconds(0);
    // The cap keeps one busy window from stalling the work for more than 2 s.
    return microseconds(std::min(pause, kMaxPauseUs));
}

DutyCycleThrottle::DutyCycleThrottle(double duty, Clock& clock, CpuTimeSource& cpu)
    : duty_(duty), clock_(clock), cpu_(cpu), last_cpu_us_(cpu.process_cpu_us().value_or(0)), last_wall_(clock.now()) {}

DutyCycleThrottle::DutyCycleThrottle() : DutyCycleThrottle(bg_duty(), system_clock(), system_cpu_time()) {}

microseconds DutyCycleThrottle::pause() {
    const auto now = clock_.now();
    const auto c1 = cpu_.process_cpu_us();
    const auto result = duty_pause(duty_, last_wall_, last_cpu_us_, now, c1, cpu_.processors());
    // The next window starts from fresh readings, after the calculation.
    last_wall_ = clock_.now();
    last_cpu_us_ = cpu_.process_cpu_us().value_or(0);
    return result;
}

SharedDutyThrottle::SharedDutyThrottle(Clock& clock, CpuTimeSource& cpu) : clock_(clock), cpu_(cpu) {}

microseconds SharedDutyThrottle::pause(double duty) {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    const auto c1 = cpu_.process_cpu_us();
    // Calls less than 100 ms into a window get no pause and leave its start alone, so frequent
    // callers cannot keep cutting it short.
    if (last_wall_ && (*last_wall_ > now || now - *last_wall_ < std::chrono::milliseconds(100))) {
        return microseconds(0);
    }
    // The first call has no window to judge and only sets its start.
    const auto result = last_wall_ ? duty_pause(duty, *last_wall_, last_cpu_us_, now, c1, cpu_.processors())
                                   : microseconds(0);
    last_wall_ = now;
    last_cpu_us_ = c1.value_or(0);
    return result;
}

SharedDutyThrottle& shared_duty_throttle() {
    static SharedDutyThrottle throttle(system_clock(), system_cpu_time());
    return throttle;
}

}  // namespace qm::core
