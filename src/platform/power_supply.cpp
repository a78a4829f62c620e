/*
 * Folds the supplies listed in sysfs into one reading: the folders are collected and sorted, then
 * a single pass notes external power, a discharging battery and the first readable capacity.
 */
#include "platform/power_supply.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "platform/kernel_files.hpp"

namespace qm::platform {

std::optional<PowerSupplyReading> read_power_supply(const fs::path& root) {
    const fs::path dir = under_root(root, "/sys/class/power_supply");
    std::error_code ec;
    if (!fs::exists(dir, ec)) return PowerSupplyReading{};
    std::vector<fs::path> supplies;
    // increment(ec) reports an error instead of throwing; the partial list is then discarded.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) supplies.push_back(it->path());
    if (ec) return std::nullopt;
    std::sort(supplies.begin(), supplies.end());

    bool external_online = false;
    bool discharging = false;
    std::optional<float> percent;
    for (const auto& supply : supplies) {
        if (read_kernel_word(supply / "scope").value_or("") == "Device") continue;
        const std::string type = read_kernel_word(supply / "type").value_or("");
        if (type == "Mains" || type == "USB") {
            if (read_kernel_u64(supply / "online").value_or(0) == 1) external_online = true;
        } else if (type == "Battery") {
            if (read_kernel_word(supply / "status").value_or("") == "Discharging") discharging = true;
            // A battery without a readable capacity leaves percent empty, so the next one by name
            // can supply it.
            if (!percent) {
                if (auto capacity = read_kernel_u64(supply / "capacity")) {
                    percent = static_cast<float>(std::min<std::uint64_t>(*capacity, 100));
                }
            }
        }
    }
    // External power wins: a battery discharging while mains is online does not count as on
    // battery.
    return PowerSupplyReading{.on_battery = !external_online && discharging, .battery_percent = percent.value_or(-1.0f)};
}

}  // namespace qm::platform
