// hardware_profile: the machine's logical processors and physical memory, detected once,
// the sizes derived from them (thumbnail baseline concurrency, CPU embedding batch), the
// start-up log line, and the disk kind of a path for the per-drive I/O gate.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/disk_kind.hpp"

namespace qm::core {

struct HardwareProfile {
    std::uint64_t logical_cores = 0;
    std::uint64_t memory_gb = 0;  // whole GiB, rounded up, at least 1
};

// 0 processors counts as 4; memory is rounded up to whole GiB, at least 1.
HardwareProfile make_hardware_profile(unsigned processors, std::uint64_t total_memory_bytes);
HardwareProfile detect_hardware_profile(const std::filesystem::path& root = "/");
const HardwareProfile& hardware_profile();  // detected on first use, kept for the run

// 1 below 2 cores, else min(cores / 2, memory cap 8/5/3/2 from 16/8/4/less GiB).
std::uint64_t thumbnail_baseline_concurrency(const HardwareProfile& profile);
// 8 above 15 cores, 4 for 8-15, 2 for 4-7, 1 below 4.
std::uint64_t cpu_embed_batch_for(const HardwareProfile& profile);

void log_hardware_profile();

// The kind of disk holding `path`; Unknown (with a debug line) when it cannot be told.
platform::DiskKind probe_disk_kind(const std::filesystem::path& path, const std::filesystem::path& root = "/");

}  // namespace qm::core
