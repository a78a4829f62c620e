// app_host: what the back end asks of the desktop shell (the "application handle").
// The GTK shell implements it for the window mode, a headless variant for --serve.
// Every call may come from any thread; the shell runs window work on its main loop.
// Requests the shell cannot carry out (no window, no tray) are ignored.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"

namespace qm::app {

struct WindowGeometry {
    int x = 0, y = 0;                 // outer frame, physical pixels
    int width = 0, height = 0;        // client area, physical pixels
    double scale = 1.0;
    bool maximized = false;
    bool minimized = false;
    bool position_known = true;       // false under Wayland, where clients cannot learn it
};

struct WorkArea {
    int x = 0, y = 0, width = 0, height = 0;
};

class AppHost {
public:
    virtual ~AppHost() = default;

    virtual bool has_main_window() = 0;
    virtual void show_main_window() = 0;  // unminimise, show, focus
    virtual void hide_main_window() = 0;

    virtual std::optional<WindowGeometry> main_window_geometry() = 0;
    virtual std::optional<WorkArea> work_area() = 0;          // of the window's monitor
    virtual std::vector<WorkArea> monitors() = 0;             // every monitor's rectangle
    virtual void apply_window_size(int logical_w, int logical_h, bool centre) = 0;
    virtual void apply_window_position(int x, int y) = 0;
    virtual void maximize_main_window() = 0;

    // Builds the tray icon "main-tray" with its menu (show, status, quit); no indicator
    // host means no tray, which is not an error.
    virtual Result<void> build_tray(bool visible) = 0;
    virtual void set_tray_visible(bool visible) = 0;
    virtual void set_tray_status(const std::string& text) = 0;

    // Ends the shell's main loop; the process exits with the code.
    virtual void request_exit(int code) = 0;

    // The shell's own commands ("plugin:window|minimize" ...); nullopt when the name is none of them.
    virtual std::optional<Result<nlohmann::json>> shell_command(const std::string& name,
                                                                const nlohmann::json& args) = 0;
};

}  // namespace qm::app
