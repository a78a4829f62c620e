// app_flags: process-wide flags of the application core.
#pragma once

#include <atomic>

namespace qm::app {

std::atomic<bool>& ui_ready();               // UI_READY: set by notify_ui_ready, never cleared
std::atomic<bool>& exit_started();           // EXIT_STARTED: the first graceful exit swaps it
std::atomic<bool>& window_geometry_dirty();  // WINDOW_GEOMETRY_DIRTY: moved or resized since the last save

}  // namespace qm::app
