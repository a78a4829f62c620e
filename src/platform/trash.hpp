// trash: moving a file to the desktop's Trash (freedesktop Trash through GIO's g_file_trash:
// $XDG_DATA_HOME/Trash for the home file system, a .Trash-<uid> folder on other drives), so the
// user can restore it. Never a permanent delete: where no Trash is possible the file stays and
// the call fails. Safe from any thread.
#pragma once

#include <filesystem>

#include "platform/error.hpp"

namespace qm::platform {

// not_found when the file is already gone; io (with GIO's text) for everything else, the
// file then still in place.
Result<void> move_to_trash(const std::filesystem::path& file);

}  // namespace qm::platform
