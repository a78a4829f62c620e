// window_geometry: the main window reopens where and as large as the user left it.
// The sizing rules are pure functions (tests); save and restore talk to the shell.
// Under Wayland a client cannot learn or set its position: then only the size and the
// maximised state are kept, and the stored position is left as it was.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "app/app_host.hpp"
#include "records/feedback_records.hpp"

namespace qm::app {

// Logical size for a first launch: 90 % of the work area, at most 1200 x 800, at least
// the work area's share of 900 x 600; 1200 x 800 base without a work area.
std::pair<int, int> adaptive_size(const std::optional<WorkArea>& area, double scale);
// A stored size fitted into the work area (unchanged without one).
std::pair<int, int> fitted_size(const SavedWindowState& s, const std::optional<WorkArea>& area, double scale);
// The stored position lies on one of the monitors, within the 48 px margins.
bool position_visible(const SavedWindowState& s, const std::vector<WorkArea>& monitors);

void save_window_state(AppHost& host);
void restore_window_state(AppHost& host);

}  // namespace qm::app
