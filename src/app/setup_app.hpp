// setup_app: the start-up sequence, run once on the shell's main thread before the
// window is shown. Each step whose subsystem is built runs; the others are logged as
// not available. Only a failure to build the tray ends start-up.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app/app_host.hpp"
#include "app/ipc/ipc_dispatcher.hpp"
#include "platform/error.hpp"

namespace qm::app {

struct StartupContext {
    AppHost* host = nullptr;
    bool show_tray_icon = true;
    std::vector<std::string> args;       // the whole command line
    boost::asio::io_context* io = nullptr;  // the runtime's loop for periodic tasks; null: none
};

// true when an argument equals "--autostart" exactly.
bool launched_by_autostart(const std::vector<std::string>& args);

Result<void> setup_app(const StartupContext& ctx);

// The commands whose code is the application core's; `restart_argv` is the command line
// a restart runs again.
void register_app_commands(Dispatcher& d, std::vector<std::string> restart_argv);

}  // namespace qm::app
