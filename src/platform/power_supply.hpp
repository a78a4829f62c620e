// power_supply: mains and battery state from /sys/class/power_supply.
// On battery = no `Mains` or `USB` supply online and a system `Battery` discharging;
// supplies with `scope` "Device" (mice, headsets) are ignored. The percentage is the
// `capacity` of the first system battery by name, -1 without one. A machine without the
// folder (desktops, VMs) reads as mains with no battery.
#pragma once

#include <filesystem>
#include <optional>

namespace qm::platform {

struct PowerSupplyReading {
    bool on_battery = false;
    float battery_percent = -1.0f;
};

// nullopt when the folder exists but cannot be listed (the caller keeps its last reading).
std::optional<PowerSupplyReading> read_power_supply(const std::filesystem::path& root = "/");

}  // namespace qm::platform
