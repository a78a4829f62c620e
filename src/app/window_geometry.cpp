/*
 * Keeps the main window's size, place and maximized flag across runs. Saving turns the host's
 * geometry into a record in the window state store; restoring reads it back, checks it against the
 * current monitors and fits it to the work area, or falls back to an adaptive size. Sizes are
 * stored in logical units, that is divided by the display scale, while positions are stored just
 * as the host reports them.
 */
#include "app/window_geometry.hpp"

#include <algorithm>
#include <cmath>

#include "bridge/stores.hpp"
#include "core/log/logger.hpp"

namespace qm::app {
namespace {

constexpr std::string_view kLog = "quillmere_lib::app::window_geometry";
constexpr double kDefaultW = 1200, kDefaultH = 800;
constexpr double kMinW = 900, kMinH = 600;
constexpr int kMargin = 48;

// Never below 1, so a tiny or zero size still gives a usable dimension.
int rounded(double v) { return std::max(1, static_cast<int>(std::lround(v))); }

std::string area_text(const std::optional<WorkArea>& a) {
    if (!a) return "None";
    return fmt::format("Some(({}, {}, {}, {}))", a->x, a->y, a->width, a->height);
}

}  // namespace

// Takes 90% of the area, at most the default and at least the minimum, but the minimum itself
// never exceeds the area. 1366x768 at scale 1.5 is about 911x512 logical and gives 900x512; with
// no area the result is 1080x720. The scale must not be zero.
std::pair<int, int> adaptive_size(const std::optional<WorkArea>& area, double scale) {
    double bw = kDefaultW, bh = kDefaultH;
    if (area) {
        bw = area->width / scale;
        bh = area->height / scale;
    }
    return {rounded(std::max(std::min(0.9 * bw, kDefaultW), std::min(bw, kMinW))),
            rounded(std::max(std::min(0.9 * bh, kDefaultH), std::min(bh, kMinH)))};
}

// A saved 1600x500 on a 1280x720 area at scale 1 becomes 1280x600: width cut to the area, height
// raised to the minimum. Without an area the saved size is just rounded.
std::pair<int, int> fitted_size(const SavedWindowState& s, const std::optional<WorkArea>& area, double scale) {
    if (!area) return {rounded(s.width), rounded(s.height)};
    const double lw = area->width / scale, lh = area->height / scale;
    return {rounded(std::max(std::min(s.width, lw), std::min(lw, kMinW))),
            rounded(std::max(std::min(s.height, lh), std::min(lh, kMinH)))};
}

// Tests the window's top-left corner alone, not its overlap with a monitor. An empty monitor list
// accepts the record, as there is nothing to judge it by.
bool position_visible(const SavedWindowState& s, const std::vector<WorkArea>& monitors) {
    if (monitors.empty()) return true;
    for (const auto& m : monitors) {
        if (m.x - kMargin < s.x && s.x < m.x + m.width + kMargin && m.y - kMargin < s.y &&
            s.y < m.y + m.height - kMargin)
            return true;
    }
    return false;
}

void save_window_state(AppHost& host) {
    auto g = host.main_window_geometry();
    if (!g) return;
    if (g->minimized) return;  // the record from before the minimising stays valid
    SavedWindowState s;
    auto stored = bridge::window_state_store().load<SavedWindowState>();
    const std::optional<SavedWindowState> previous = stored && *stored ? **stored : std::optional<SavedWindowState>();
    // The current size is that of the maximized window, so the last normal size and place are kept
    // and just the flag changes.
    if (g->maximized) {
        s = previous.value_or(SavedWindowState{0, 0, kDefaultW, kDefaultH, false});
        s.maximized = true;
    } else {
        const double scale = g->scale > 0 ? g->scale : 1.0;
        // When the host cannot tell the position, the previous one is carried over so that this
        // save does not erase it.
        if (g->position_known) {
            s.x = g->x;
            s.y = g->y;
        } else if (previous) {
            s.x = previous->x;
            s.y = previous->y;
        }
        s.width = g->width / scale;
        s.height = g->height / scale;
        s.maximized = false;
    }
    if (auto r = bridge::window_state_store().save(s); !r)
        log::warn(kLog, "[Window] Failed to save window state: {}", r.error().message);
}

void restore_window_state(AppHost& host) {
    auto g = host.main_window_geometry();
    const double scale = g && g->scale > 0 ? g->scale : 1.0;
    const bool position_known = !g || g->position_known;
    const auto area = host.work_area();
    auto stored = bridge::window_state_store().load<SavedWindowState>();
    std::optional<SavedWindowState> record = stored && *stored ? **stored : std::optional<SavedWindowState>();
    // An off-screen record is dropped whole, size and maximized flag included. With an unknown
    // position the check is skipped, because the saved place is not applied then either.
    if (record && position_known && !position_visible(*record, host.monitors())) record.reset();
    if (!record) {
        const auto [w, h] = adaptive_size(area, scale);
        host.apply_window_size(w, h, true);
        log::info(kLog, "[Window] First launch (or invalid saved state): adaptive size {}x{} (logical), work area {}", w,
                  h, area_text(area));
        return;
    }
    const auto [w, h] = fitted_size(*record, area, scale);
    host.apply_window_size(w, h, !position_known);
    if (position_known) host.apply_window_position(record->x, record->y);
    // Comes last, once the normal size and place have been handed to the host.
    if (record->maximized) host.maximize_main_window();
    log::info(kLog, "[Window] Restored state: pos=({},{}), size={}x{} (logical), maximized={}", record->x, record->y, w,
              h, record->maximized);
}

}  // namespace qm::app
