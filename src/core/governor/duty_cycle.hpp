// duty_cycle: keeps this process's CPU use near a share of the whole machine's capacity by
// telling a job how long to pause after a unit of work (0 to 2 s; the caller sleeps).
// Each indexing task owns a DutyCycleThrottle; the thumbnail job shares SharedDutyThrottle.
// The share comes from QUILLMERE_BG_DUTY (env_switches: 0.05..1, default 0.75).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/clock.hpp"

namespace qm::core {

using std::chrono::microseconds;

// The process's CPU time and the processor count, injectable for tests.
class CpuTimeSource {
public:
    virtual ~CpuTimeSource() = default;
    virtual std::optional<std::uint64_t> process_cpu_us() = 0;
    virtual unsigned processors() = 0;  // 0 when unknown
};
CpuTimeSource& system_cpu_time();

// The pause rule: with share d, base instant w0 and base CPU time c0 (0 = unknown), the pause
// that brings the use since the base down to d of all n processors, at most 2 s.
microseconds duty_pause(double duty, Clock::time_point w0, std::uint64_t c0, Clock::time_point now,
                        std::optional<std::uint64_t> c1, unsigned processors);

class DutyCycleThrottle {
public:
    DutyCycleThrottle(double duty, Clock& clock, CpuTimeSource& cpu);
    DutyCycleThrottle();  // the process's share, real clock and CPU time
    microseconds pause();  // then re-bases at now

private:
    double duty_;
    Clock& clock_;
    CpuTimeSource& cpu_;
    std::uint64_t last_cpu_us_;
    Clock::time_point last_wall_;
};

// One base shared by every caller; calls less than 100 ms apart answer 0 and keep the base.
class SharedDutyThrottle {
public:
    SharedDutyThrottle(Clock& clock, CpuTimeSource& cpu);
    microseconds pause(double duty);

private:
    Clock& clock_;
    CpuTimeSource& cpu_;
    std::mutex mutex_;
    std::optional<Clock::time_point> last_wall_;
    std::uint64_t last_cpu_us_ = 0;
};
SharedDutyThrottle& shared_duty_throttle();

}  // namespace qm::core
