/*
 * Turns the kernel's running per-processor tick counters into usage percentages, and separately
 * reports the CPU time of this process. read_cpu_times parses /proc/stat into a busy/total pair
 * per processor; CpuLoadSampler keeps the last reading and divides the growth of busy by the
 * growth of total. One reading alone gives no usage, so the first refresh only sets the baseline.
 */
#include "platform/cpu_load.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

#include "platform/kernel_files.hpp"

namespace qm::platform {

Result<std::vector<CpuTimes>> read_cpu_times(const fs::path& root) {
    const fs::path file = under_root(root, "/proc/stat");
    auto text = read_kernel_file(file);
    if (!text) return fail("cannot read {}", file.string());
    std::vector<CpuTimes> cpus;
    std::string_view rest(*text);
    while (!rest.empty()) {
        std::size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
        // "cpu " is the machine's sum; only the numbered lines are processors.
        if (line.size() < 4 || !line.starts_with("cpu") || line[3] < '0' || line[3] > '9') continue;
        // Drops the label, so the digits of "cpu12" are not parsed as a counter; a line without a
        // space becomes empty and fails the count check below.
        line.remove_prefix(line.find(' ') == std::string_view::npos ? line.size() : line.find(' '));
        // The guest columns that may follow are left out: the kernel already counts them in user
        // and nice.
        std::uint64_t fields[8] = {};  // user nice system idle iowait irq softirq steal
        std::size_t count = 0;
        while (count < 8) {
            line = trim_ascii(line);
            if (line.empty()) break;
            auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), fields[count]);
            if (ec != std::errc()) break;
            line.remove_prefix(static_cast<std::size_t>(ptr - line.data()));
            ++count;
        }
        if (count < 4) return fail("malformed processor line in {}", file.string());
        CpuTimes t;
        for (std::size_t i = 0; i < count; ++i) t.total += fields[i];
        // With fields 100 0 50 800 50, total is 1000 and busy 150. A missing iowait column stays 0
        // and subtracts nothing.
        t.busy = t.total - fields[3] - fields[4];
        cpus.push_back(t);
    }
    return cpus;
}

CpuLoadSampler::CpuLoadSampler(fs::path root) : root_(std::move(root)) {}

std::vector<float> CpuLoadSampler::refresh() {
    auto now = read_cpu_times(root_);
    // A failed read leaves last_ alone, so the next good refresh measures across the gap.
    if (!now) return {};
    std::vector<float> usage(now->size(), 0.0f);
    if (last_.size() == now->size()) {
        for (std::size_t i = 0; i < usage.size(); ++i) {
            const CpuTimes& a = last_[i];
            const CpuTimes& b = (*now)[i];
            // Unsigned differences would wrap if a counter stood still or went back; such a
            // processor reports 0 for this round.
            if (b.total <= a.total || b.busy < a.busy) continue;
            const double share = static_cast<double>(b.busy - a.busy) / static_cast<double>(b.total - a.total);
            usage[i] = static_cast<float>(std::min(share, 1.0) * 100.0);
        }
    }
    last_ = std::move(*now);
    return usage;
}

std::optional<std::uint64_t> process_cpu_time_us() {
    struct rusage ru {};
    if (getrusage(RUSAGE_SELF, &ru) != 0) return std::nullopt;
    auto us = [](const timeval& tv) {
        return static_cast<std::uint64_t>(tv.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(tv.tv_usec);
    };
    return us(ru.ru_utime) + us(ru.ru_stime);
}

}  // namespace qm::platform
