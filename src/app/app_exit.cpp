/*
 * Turns a close of the main window into a prompt, a hide or an exit, and ends or restarts the
 * process in order. Background jobs register callbacks in one mutex-guarded ExitHooks; readers
 * copy them under the lock and run them after releasing it. The first graceful_exit claims the
 * process-wide exit flag, signals the stops, waits on the probes and asks the host to quit.
 * spawn_relaunch only leaves a helper waiting, so its caller must still end the process.
 */
#include "app/app_exit.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/app_flags.hpp"
#include "app/window_geometry.hpp"
#include "bridge/stores.hpp"
#include "bridge/watch_updates.hpp"
#include "core/log/logger.hpp"

namespace qm::app {
namespace {

constexpr std::string_view kLog = "quillmere_lib::app::exit";

// One mutex guards the three fields. Nothing removes an entry from the two lists, so whatever a
// callback captures must stay valid until the process ends.
struct ExitHooks {
    std::mutex mutex;
    std::vector<std::function<void()>> stops;
    std::vector<std::function<bool()>> busy;
    std::function<std::optional<std::string>()> status;
};

ExitHooks& hooks() {
    static ExitHooks h;
    return h;
}

}  // namespace

void add_exit_stop_signal(std::function<void()> stop) {
    std::lock_guard lock(hooks().mutex);
    hooks().stops.push_back(std::move(stop));
}

void add_exit_busy_probe(std::function<bool()> busy) {
    std::lock_guard lock(hooks().mutex);
    hooks().busy.push_back(std::move(busy));
}

// Runs the probes on a copy, unlocked: the mutex is not recursive, so a probe that registered a
// hook under the lock would deadlock. The first busy probe ends the search; with none registered
// the answer is false.
bool exit_busy_check() {
    std::vector<std::function<bool()>> probes;
    {
        std::lock_guard lock(hooks().mutex);
        probes = hooks().busy;
    }
    for (const auto& p : probes) {
        if (p()) return true;
    }
    return false;
}

void set_index_status_source(std::function<std::optional<std::string>()> source) {
    std::lock_guard lock(hooks().mutex);
    hooks().status = std::move(source);
}

std::optional<std::string> index_status_text() {
    std::function<std::optional<std::string>()> source;
    {
        std::lock_guard lock(hooks().mutex);
        source = hooks().status;
    }
    return source ? source() : std::nullopt;
}

void graceful_exit(AppHost& host, std::chrono::milliseconds limit) {
    // The exchange lets one caller through; a later one returns at once, without waiting for the
    // exit to finish.
    if (exit_started().exchange(true)) return;
    if (host.has_main_window()) save_window_state(host);
    log::info(kLog, "[Exit] Graceful exit: signaling tasks to stop...");
    std::vector<std::function<void()>> stops;
    {
        std::lock_guard lock(hooks().mutex);
        stops = hooks().stops;
    }
    for (const auto& s : stops) s();
    const auto start = std::chrono::steady_clock::now();
    // The probes are asked before the clock is read, so idle jobs cost no sleep. With a limit of 3
    // s and a job that stays busy, this sleeps about 30 times.
    while (exit_busy_check() && std::chrono::steady_clock::now() - start < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Asked again, so a job that ended during the last sleep counts as stopped.
    if (exit_busy_check())
        log::warn(kLog, "[Exit] Tasks still running after 3s timeout, forcing exit (data may be incomplete)");
    else
        log::info(kLog, "[Exit] All tasks stopped gracefully, exiting.");
    host.request_exit(0);
}

void spawn_graceful_exit(AppHost& host) {
    if (exit_started().load()) return;
    try {
        // The detached thread holds host by reference, so the host must outlive it.
        std::thread([&host] {
            pthread_setname_np(pthread_self(), "quillmere-exit");
            graceful_exit(host);
        }).detach();
    } catch (const std::system_error& e) {
        log::error(kLog, "[Exit] cannot start the exit thread ({}), exiting on this one", e.what());
        graceful_exit(host);
    }
}

CloseAction close_action(const Result<std::optional<CloseBehavior>>& record) {
    if (!record || !*record) return CloseAction::prompt;
    const CloseBehavior& b = **record;
    // Tested before the prompted flag: without a tray icon a hidden window would have no icon to
    // return from, so show_tray_icon false means exit even when close_action_prompted is false.
    if (!b.show_tray_icon) return CloseAction::hide_and_exit;
    if (!b.close_action_prompted) return CloseAction::prompt;
    return b.minimize_on_close ? CloseAction::hide : CloseAction::hide_and_exit;
}

void on_close_requested(AppHost& host, const std::function<void()>& spawn_exit) {
    switch (close_action(bridge::behavior_store().load<CloseBehavior>())) {
        case CloseAction::prompt:
            bridge::close_prompt_raise(index_status_text());
            break;
        case CloseAction::hide:
            host.hide_main_window();
            break;
        case CloseAction::hide_and_exit:
            host.hide_main_window();
            spawn_exit();
            break;
    }
}

Result<void> resolve_close_behavior(AppHost& host, bool minimize, bool remember,
                                    const std::function<void()>& spawn_exit) {
    if (remember) {
        // Read and saved under the store's lock, so a settings change at the same moment is kept.
        auto saved = bridge::behavior_store().update(bridge::kDefaultCloseBehavior, [&](CloseBehavior& b) {
            b.minimize_on_close = minimize;
            b.close_action_prompted = true;
        });
        // Returns before the window is hidden, so after a failed save the application keeps
        // running and the caller gets the error.
        if (!saved) return std::unexpected(saved.error());
    }
    host.hide_main_window();
    if (!minimize) spawn_exit();
    return {};
}

Result<void> spawn_relaunch(const std::string& exe, const std::vector<std::string>& argv) {
    // The helper's exec runs after this process is gone, where a failure reaches no one: a
    // program that cannot run must fail the restart while the application still runs.
    if (::access(exe.c_str(), X_OK) != 0) return fail("启动重启进程失败: {}: {}", exe, std::strerror(errno));
    // Everything the helper needs is built before fork: after it only async-signal-safe calls.
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    // Taken before the forks, since getpid in a child would give the child's own id.
    const pid_t old_pid = getpid();
    // A pidfd turns readable when the old process ends; without one the helper polls.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, old_pid, 0));

    const pid_t mid = fork();
    if (mid < 0) {
        const int err = errno;
        if (pidfd >= 0) close(pidfd);
        return fail("启动重启进程失败: {}", std::strerror(err));
    }
    if (mid == 0) {
        setsid();
        const pid_t helper = fork();
        // The middle process ends as soon as it has forked the helper; its code, 0 or 1, tells the
        // parent whether that fork worked. _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        if (helper != 0) _exit(helper < 0 ? 1 : 0);
        // The helper: reparented to init, not a child of the exiting process.
        if (pidfd >= 0) {
            struct pollfd p {pidfd, POLLIN, 0};
            while (poll(&p, 1, -1) < 0 && errno == EINTR) {
            }
        } else {
            // Signal 0 only tests for existence. An error other than ESRCH, such as EPERM, still
            // means the process exists, so the wait goes on in 50 ms steps.
            struct timespec step {0, 50 * 1000 * 1000};
            while (kill(old_pid, 0) == 0 || errno != ESRCH) nanosleep(&step, nullptr);
        }
        // The old process's sockets and pipes must not live on in the new one.
        if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
            const long max_fd = sysconf(_SC_OPEN_MAX);
            for (long fd = 3; fd < (max_fd > 0 ? max_fd : 1024); ++fd) close(static_cast<int>(fd));
        }
        execv(exe.c_str(), cargv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) close(pidfd);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("启动重启进程失败: {}", "fork failed");
    return {};
}

}  // namespace qm::app
