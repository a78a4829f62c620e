// fullscreen_watch: whether another process's window fills the screen in the foreground, so
// that text recognition can wait. Checked every 3 s on the watch's own thread, which owns its
// own X11 connection; no display (headless, --serve) means never full screen.
#pragma once

#include <sys/types.h>

#include <optional>

#include "platform/fullscreen.hpp"

namespace qm::core {

// Full screen: a window of another process (pid known, not ours) whose width and height are
// each at least 99 % of the screen's, on a screen of positive size.
bool is_fullscreen(const std::optional<platform::ForegroundWindow>& window, pid_t own_pid);

bool fullscreen_active();      // the latest verdict
void start_fullscreen_watch();  // once per process; later calls do nothing

}  // namespace qm::core
