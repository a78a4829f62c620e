// headless_host: the shell of --serve mode: no window and no tray (their requests are
// ignored), native dialogs answered from QUILLMERE_TEST_DIALOG (a JSON list of answers,
// taken in order; tests only) or refused, the page's own open and save dialogs in their place
// (dialog_browser), and a main loop that waits for the exit request.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "shell/host_base.hpp"

namespace qm::shell {

class HeadlessHost final : public HostBase {
public:
    HeadlessHost();

    bool has_main_window() override { return false; }
    void show_main_window() override {}
    void hide_main_window() override {}
    std::optional<app::WindowGeometry> main_window_geometry() override { return std::nullopt; }
    std::optional<app::WorkArea> work_area() override { return std::nullopt; }
    std::vector<app::WorkArea> monitors() override { return {}; }
    void apply_window_size(int, int, bool) override {}
    void apply_window_position(int, int) override {}
    void maximize_main_window() override {}
    Result<void> build_tray(bool) override { return {}; }
    void set_tray_visible(bool) override {}
    void set_tray_status(const std::string&) override {}
    void request_exit(int code) override;

    // The page's own open and save dialogs (dialog_browser) before the commands both hosts share.
    std::optional<Result<nlohmann::json>> shell_command(const std::string& name, const nlohmann::json& args) override;

    // Blocks until request_exit; answers its code.
    int run();

protected:
    std::optional<Result<nlohmann::json>> window_command(const std::string& command,
                                                         const nlohmann::json& args) override;
    Result<nlohmann::json> run_dialog(const std::string& kind, const nlohmann::json& args) override;

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::optional<int> exit_code_;
    std::deque<nlohmann::json> dialog_answers_;
};

}  // namespace qm::shell
