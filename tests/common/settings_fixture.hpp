// settings_fixture: the commands of the settings and bridge areas behind an in-process
// dispatcher on this process's own data folder (XDG_DATA_HOME from tests.cmake), a recorder of
// the events they send and a shell stand-in that remembers the tray's visibility.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_host.hpp"
#include "app/ipc/bridge_ipc.hpp"
#include "app/ipc/ipc_dispatcher.hpp"
#include "app/ipc/settings_ipc.hpp"
#include "bridge/registration.hpp"
#include "bridge/stores.hpp"
#include "core/ui_events.hpp"
#include "platform/data_dirs.hpp"
#include "platform/file_io.hpp"

namespace qm_test {

namespace fs = std::filesystem;
using nlohmann::json;

// The variable only has to be present; its value isn't looked at.
inline bool own_data_folder() { return std::getenv("QM_SETTINGS_IPC") != nullptr; }

struct TrayHost final : qm::app::AppHost {
    // Stays empty until set_tray_visible is called, so a test can tell "never asked" from
    // "hidden".
    std::optional<bool> tray;
    bool has_main_window() override { return false; }
    void show_main_window() override {}
    void hide_main_window() override {}
    std::optional<qm::app::WindowGeometry> main_window_geometry() override { return std::nullopt; }
    std::optional<qm::app::WorkArea> work_area() override { return std::nullopt; }
    std::vector<qm::app::WorkArea> monitors() override { return {}; }
    void apply_window_size(int, int, bool) override {}
    void apply_window_position(int, int) override {}
    void maximize_main_window() override {}
    qm::Result<void> build_tray(bool) override { return {}; }
    void set_tray_visible(bool visible) override { tray = visible; }
    void set_tray_status(const std::string&) override {}
    void request_exit(int) override {}
    std::optional<qm::Result<json>> shell_command(const std::string&, const json&) override { return std::nullopt; }
};

// Collects events from subscription to destruction. The mutex lets events arrive on another thread
// while a test reads them.
struct EventRecorder {
    std::mutex m;
    std::vector<qm::ui_events::Event> events;
    // Must stay the last member: its initialiser subscribes, and the callback may use the mutex
    // and the vector at once.
    std::uint64_t id = qm::ui_events::subscribe([this](const qm::ui_events::Event& e) {
        std::lock_guard lock(m);
        events.push_back(e);
    });
    ~EventRecorder() { qm::ui_events::unsubscribe(id); }
    // Returns copies of the payloads in arrival order, so the caller holds no lock while comparing
    // them.
    std::vector<std::string> of(std::string_view name) {
        std::lock_guard lock(m);
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.name == name) out.push_back(e.data);
        return out;
    }
};

class SettingsIpc : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before the removals below, which would otherwise delete config.json and the
        // bridge folder from whatever data folder the process happens to use.
        if (!own_data_folder()) GTEST_SKIP() << "needs its own XDG_DATA_HOME from CTest";
        data = qm::platform::config_dir();
        std::error_code ec;
        // Each test starts without saved settings; the error code makes an absent file no failure.
        fs::remove(data / "config.json", ec);
        fs::remove_all(data / "bridge", ec);
        // The static local runs the registration once per process, however many tests of this
        // fixture run in it.
        static const bool registered = [] {
            qm::bridge::register_bridges();
            return true;
        }();
        (void)registered;
    }

    qm::app::IpcResult call(const std::string& name, json args = json::object()) {
        return dispatcher->call(name, std::move(args));
    }
    // The answer as compact JSON text, or "error: " and the error text.
    std::string answer(const std::string& name, json args = json::object()) {
        auto r = call(name, std::move(args));
        return r ? r->str() : "error: " + r.error().message;
    }
    std::string config_text() { return qm::platform::read_file(data / "config.json").value_or("<none>"); }
    void write_config(const std::string& text) { std::ofstream(data / "config.json", std::ios::binary) << text; }

    static qm::app::Executors inline_executors() {
        // Runs the job on the calling thread before returning, so tests need no waiting for work
        // handed to either executor.
        auto run = [](qm::app::Job job) { job(); };
        return {run, run};
    }
    static std::unique_ptr<qm::app::Dispatcher> make_dispatcher(TrayHost* host) {
        auto d = std::make_unique<qm::app::Dispatcher>(host, inline_executors());
        qm::app::register_settings_commands(*d);
        qm::app::register_bridge_commands(*d);
        return d;
    }

    // Set in SetUp, so it is still empty while the members below are being constructed.
    fs::path data;
    TrayHost host;
    // Declared after host because it is built with a pointer to it; members are destroyed in
    // reverse, so the host also outlives the dispatcher.
    std::unique_ptr<qm::app::Dispatcher> dispatcher = make_dispatcher(&host);
    // Constructed last and destroyed first, so events sent while the dispatcher is being built or
    // torn down aren't recorded.
    EventRecorder events;
};

}  // namespace qm_test
