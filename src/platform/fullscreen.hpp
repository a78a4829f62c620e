// fullscreen: the foreground window of the X11 desktop, for the full-screen watch.
// The active window comes from the root's _NET_ACTIVE_WINDOW, its owner from _NET_WM_PID,
// its size from its attributes (position translated to the root). Each probe owns its own
// Display connection and must be used by one thread only. X errors on that connection (a
// window that vanished between two requests) make the query answer nothing instead of
// ending the process; other connections' errors go to the handler installed before ours.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>

namespace qm::platform {

struct ForegroundWindow {
    pid_t pid = 0;        // 0 when the window does not say
    int x = 0, y = 0;     // top-left corner in root coordinates
    int width = 0, height = 0;
    int screen_width = 0, screen_height = 0;
};

class ForegroundWindowProbe {
public:
    // nullptr when the display cannot be opened (no DISPLAY, no server). nullptr name = $DISPLAY.
    static std::unique_ptr<ForegroundWindowProbe> open(const char* display_name = nullptr);
    ~ForegroundWindowProbe();
    ForegroundWindowProbe(const ForegroundWindowProbe&) = delete;
    ForegroundWindowProbe& operator=(const ForegroundWindowProbe&) = delete;

    // nullopt when there is no active window or it cannot be read; also once the
    // connection is lost.
    std::optional<ForegroundWindow> query();

private:
    struct Impl;
    explicit ForegroundWindowProbe(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::platform
