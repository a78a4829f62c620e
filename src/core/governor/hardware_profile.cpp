/*
 * Turns the processor count and memory size into limits for heavy work. Detection passes the raw
 * figures through one function that replaces unknown values with usable ones, and the process-wide
 * profile is computed once and then only read. The sizing functions depend on nothing but the
 * profile they are given; the disk probe is separate and runs anew on each call.
 */
#include "core/governor/hardware_profile.hpp"

#include <algorithm>

#include "core/log/logger.hpp"
#include "platform/processors.hpp"
#include "platform/meminfo.hpp"

namespace qm::core {
namespace {

constexpr std::string_view kLog = "quillmere_lib::core::hardware_profile";

}  // namespace

HardwareProfile make_hardware_profile(unsigned processors, std::uint64_t total_memory_bytes) {
    constexpr std::uint64_t kGiB = 1ull << 30;
    // Linux reports slightly less than the installed memory, so rounding down would cost a tier:
    // 15.5 GiB counts as 16 and gets a cap of 8, where 15 would get 5.
    const std::uint64_t gb = total_memory_bytes / kGiB + (total_memory_bytes % kGiB != 0 ? 1 : 0);
    return HardwareProfile{.logical_cores = processors == 0 ? 4u : processors, .memory_gb = std::max<std::uint64_t>(gb, 1)};
}

HardwareProfile detect_hardware_profile(const std::filesystem::path& root) {
    const auto info = platform::read_meminfo(root);
    return make_hardware_profile(platform::logical_core_count(), info ? info->total_bytes : 0);
}

const HardwareProfile& hardware_profile() {
    static const HardwareProfile profile = detect_hardware_profile();
    return profile;
}

std::uint64_t thumbnail_baseline_concurrency(const HardwareProfile& p) {
    if (p.logical_cores < 2) return 1;
    // With 8 GiB, 8 cores give min(4, 5) = 4 and 16 cores give min(8, 5) = 5.
    const std::uint64_t memory_cap = p.memory_gb >= 16 ? 8 : p.memory_gb >= 8 ? 5 : p.memory_gb >= 4 ? 3 : 2;
    return std::min(p.logical_cores / 2, memory_cap);
}

std::uint64_t cpu_embed_batch_for(const HardwareProfile& p) {
    if (p.logical_cores > 15) return 8;
    if (p.logical_cores >= 8) return 4;
    if (p.logical_cores >= 4) return 2;
    return 1;
}

void log_hardware_profile() {
    const HardwareProfile& p = hardware_profile();
    log::info(kLog,
              "[HardwareProfile] 硬件画像: 逻辑核={} 物理内存={}GB → 缩略图基线并发={} "
              "CPU嵌入batch={}（运行中随前台活跃/系统负载动态升降）",
              p.logical_cores, p.memory_gb, thumbnail_baseline_concurrency(p), cpu_embed_batch_for(p));
}

platform::DiskKind probe_disk_kind(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto kind = platform::disk_kind_of_path(path, root);
    if (kind) return *kind;
    log::debug(kLog, "[DiskProfile] probe inconclusive for {} → Unknown ({})", path.string(), kind.error().message);
    return platform::DiskKind::Unknown;
}

}  // namespace qm::core
