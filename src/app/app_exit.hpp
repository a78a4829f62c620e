// app_exit: the main window's close request, the user's answer to the close prompt,
// the graceful exit and the restart. Every stoppable background job registers a stop
// signal and a busy probe here; the exit signals all of them, then waits while any is
// busy (tested every 100 ms, at most 3 s) and asks the shell to exit with 0.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/app_host.hpp"
#include "app/ipc/ipc_dispatcher.hpp"
#include "records/bridge_store_records.hpp"

namespace qm::app {

void add_exit_stop_signal(std::function<void()> stop);
void add_exit_busy_probe(std::function<bool()> busy);
bool exit_busy_check();
// A short text about the background work that runs, or nothing.
void set_index_status_source(std::function<std::optional<std::string>()> source);
std::optional<std::string> index_status_text();

// Blocking: runs on a blocking thread, never on the shell's main loop.
void graceful_exit(AppHost& host, std::chrono::milliseconds limit = std::chrono::seconds(3));
// Starts graceful_exit on a thread of its own and returns at once. Never through the shared
// blocking pool: long commands and jobs may hold every thread of it, and an exit queued behind
// them would wait for their end, not at most 3 s.
void spawn_graceful_exit(AppHost& host);

enum class CloseAction { prompt, hide, hide_and_exit };
CloseAction close_action(const Result<std::optional<CloseBehavior>>& record);

// The shell's close request of the main window; `spawn_exit` starts graceful_exit off the loop.
void on_close_requested(AppHost& host, const std::function<void()>& spawn_exit);

Result<void> resolve_close_behavior(AppHost& host, bool minimize, bool remember,
                                    const std::function<void()>& spawn_exit);

// Starts the detached relaunch helper: it waits for this process to end, then execs
// `exe` with `argv` (argv[0] included). No shell takes part. Fails, starting nothing, when
// `exe` is not an executable file.
Result<void> spawn_relaunch(const std::string& exe, const std::vector<std::string>& argv);

}  // namespace qm::app
