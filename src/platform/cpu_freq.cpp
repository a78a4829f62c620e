#include "platform/cpu_freq.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "platform/kernel_files.hpp"

namespace qm::platform {
namespace {

bool is_cpu_dir_name(const std::string& name) {
    return name.size() > 3 && name.starts_with("cpu") &&
           std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<double> cpu_freq_ratio(const fs::path& root) {
    const fs::path dir = under_root(root, "/sys/devices/system/cpu");
    std::error_code ec;
    std::optional<double> ratio;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_cpu_dir_name(it->path().filename().string())) continue;
        const fs::path freq = it->path() / "cpufreq";
        const auto top = read_kernel_u64(freq / "cpuinfo_max_freq");
        const auto allowed = read_kernel_u64(freq / "scaling_max_freq");
        // A zero figure is no figure: no processor is held at 0 Hz, and taking it as one would
        // hold the thermal verdict on for as long as the file says so.
        if (!top || !allowed || *top == 0 || *allowed == 0) continue;
        const double r = static_cast<double>(*allowed) / static_cast<double>(*top);
        ratio = std::min(ratio.value_or(1.0), r);
    }
    return ratio;
}

}  // namespace qm::platform
