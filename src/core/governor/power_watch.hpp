// power_watch: mains or battery, battery level and thermal throttling, sampled every 20 s
// from /sys (power_supply, cpufreq). Thermal throttling is set after two consecutive samples
// with a frequency ratio below 0.75 and cleared after two without; no cpufreq counts as a
// normal sample. The current PowerState is `power_state()`; each change is handed to the
// subscriber of `power_state_value()` (the state bridge's PowerState watch).
#pragma once

#include <filesystem>
#include <optional>

#include "core/published_value.hpp"
#include "records/watch_states.hpp"

namespace qm::core {

using qm::PowerState;  // battery_percent is -1 when the system has no battery

// One sampler; `sample` reads once and publishes to `out` when anything changed.
class PowerWatch {
public:
    PowerWatch(std::filesystem::path root, PublishedValue<PowerState>& out);
    void sample();

private:
    std::filesystem::path root_;
    PublishedValue<PowerState>& out_;
    PowerState previous_;
    unsigned low_count_ = 0;
    unsigned normal_count_ = 0;
};

PublishedValue<PowerState>& power_state_value();
PowerState power_state();
// Starts the watch thread over the real /sys (first sample at once); later calls do nothing.
// With QUILLMERE_TEST_POWER_ROOT (tests only) it reads that folder instead, every second.
void start_power_watch();

}  // namespace qm::core
