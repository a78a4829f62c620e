// meminfo: the machine's memory figures from /proc/meminfo, the memory pressure hint of
// /proc/pressure/memory, and a process's resident size from /proc/<pid>/statm.
// The low-memory signal of the memory watch is `memory_load_percent` >= 90.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/error.hpp"

namespace qm::platform {

struct MemInfo {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
};

// Fails when the file cannot be read or lacks MemTotal. Without MemAvailable (old kernels) the
// available memory is MemFree + Buffers + Cached; without MemFree too, the whole total.
Result<MemInfo> read_meminfo(const std::filesystem::path& root = "/");

// 100 * (total - available) / total, rounded down; 0 when the total is 0.
unsigned memory_load_percent(const MemInfo& info);

// The "some avg10" figure (percent of the last 10 s stalled on memory); nullopt when the
// kernel has no PSI or the file is unreadable.
std::optional<double> read_memory_pressure_avg10(const std::filesystem::path& root = "/");

// Resident bytes of a process ("self" or a pid), from the second field of statm.
std::optional<std::uint64_t> read_resident_bytes(const std::filesystem::path& root = "/",
                                                 std::string_view pid = "self");

}  // namespace qm::platform
