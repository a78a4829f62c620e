// cpu_freq: how far the processors are held below their top frequency (thermal or
// power capping), from cpufreq: the minimum over CPUs of scaling_max_freq / cpuinfo_max_freq.
// nullopt when no CPU exposes both figures (VMs, containers without cpufreq); an empty, unreadable
// or zero figure counts as absent.
#pragma once

#include <filesystem>
#include <optional>

namespace qm::platform {

std::optional<double> cpu_freq_ratio(const std::filesystem::path& root = "/");

}  // namespace qm::platform
