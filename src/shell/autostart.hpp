// autostart: start at login through the XDG autostart folder
// ($XDG_CONFIG_HOME or ~/.config, then autostart/quillmere.desktop), launching the
// running executable with "--autostart".
#pragma once

#include <filesystem>
#include <string>

#include "platform/error.hpp"

namespace qm::shell {

std::filesystem::path autostart_file();
// The desktop entry for `exe` (quoted as the desktop-entry Exec rules require).
std::string autostart_entry(const std::string& exe);
Result<void> enable_autostart(const std::string& exe);
Result<void> disable_autostart();
bool autostart_enabled();

}  // namespace qm::shell
