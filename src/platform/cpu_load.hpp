// cpu_load: processor usage from /proc/stat and this process's own CPU time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/error.hpp"

namespace qm::platform {

struct CpuTimes {
    std::uint64_t busy = 0;   // every jiffy but idle and iowait
    std::uint64_t total = 0;
};

// One entry per "cpuN" line, in file order.
Result<std::vector<CpuTimes>> read_cpu_times(const std::filesystem::path& root = "/");

// Per-processor usage over the interval between two refreshes. Not thread-safe: one owner.
class CpuLoadSampler {
public:
    explicit CpuLoadSampler(std::filesystem::path root = "/");
    // Usage percent (0..100) of each processor since the previous refresh; 0 for each on the
    // first refresh or after the processor list changed; empty when /proc/stat is unreadable.
    std::vector<float> refresh();

private:
    std::filesystem::path root_;
    std::vector<CpuTimes> last_;
};

// User plus system CPU time of the whole process, in microseconds.
std::optional<std::uint64_t> process_cpu_time_us();

}  // namespace qm::platform
