// gtk_host: the desktop shell: one frameless GTK window with the web UI in WebKitGTK,
// the tray icon (ayatana; no indicator host means no tray) and GTK's file dialogs.
// GTK lives on the thread that called run(); requests from other threads are handed
// to its main loop (g_main_context_invoke) and awaited.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/host_base.hpp"

namespace qm::shell {

class GtkHost final : public HostBase {
public:
    struct Callbacks {
        std::function<void()> on_close_requested;  // the main window's close button or "close"
        std::function<void()> on_quit;             // the tray's "quit"
    };

    // Initialises GTK and creates the (hidden) main window loading `url`.
    static std::unique_ptr<GtkHost> create(const std::string& url, Callbacks callbacks);
    ~GtkHost() override;

    bool has_main_window() override;
    void show_main_window() override;
    void hide_main_window() override;
    std::optional<app::WindowGeometry> main_window_geometry() override;
    std::optional<app::WorkArea> work_area() override;
    std::vector<app::WorkArea> monitors() override;
    void apply_window_size(int logical_w, int logical_h, bool centre) override;
    void apply_window_position(int x, int y) override;
    void maximize_main_window() override;
    Result<void> build_tray(bool visible) override;
    void set_tray_visible(bool visible) override;
    void set_tray_status(const std::string& text) override;
    void request_exit(int code) override;

    // Runs the main loop until request_exit; answers its code.
    int run();

    struct State;

protected:
    std::optional<Result<nlohmann::json>> window_command(const std::string& command,
                                                         const nlohmann::json& args) override;
    Result<nlohmann::json> run_dialog(const std::string& kind, const nlohmann::json& args) override;

private:
    GtkHost() = default;
    std::unique_ptr<State> s_;
};

}  // namespace qm::shell
