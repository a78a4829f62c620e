/*
 * A detached thread polls the foreground window, judges it with a pure function and stores the
 * verdict in one atomic flag, which readers load without a lock and without touching X11. The flag
 * starts false, so a caller that asks before the first check, or when the thread could not run, is
 * told that nothing is full screen.
 */
#include "core/governor/fullscreen_watch.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log/logger.hpp"

namespace qm::core {
namespace {

constexpr std::string_view kLog = "quillmere_lib::core::fullscreen_watch";
std::atomic<bool> g_fullscreen_active{false};

}  // namespace

bool is_fullscreen(const std::optional<platform::ForegroundWindow>& window, pid_t own_pid) {
    if (!window || window->pid == 0 || window->pid == own_pid) return false;
    if (window->screen_width <= 0 || window->screen_height <= 0) return false;
    // On a 1920 by 1080 screen the limits are 1900.8 and 1069.2, so a window of 1901 by 1070
    // passes.
    return static_cast<double>(window->width) >= 0.99 * static_cast<double>(window->screen_width) &&
           static_cast<double>(window->height) >= 0.99 * static_cast<double>(window->screen_height);
}

bool fullscreen_active() { return g_fullscreen_active.load(); }

void start_fullscreen_watch() {
    static std::once_flag once;
    // The catch sits inside the once call, so a failed spawn still counts as done and is not tried
    // again.
    std::call_once(once, [] {
        try {
            std::thread([] {
                pthread_setname_np(pthread_self(), "fullscreen");
                auto probe = platform::ForegroundWindowProbe::open();
                if (!probe) {
                    log::info(kLog, "[FullscreenWatch] no X display, full-screen detection off");
                    return;
                }
                const pid_t own = getpid();
                for (;;) {
                    g_fullscreen_active.store(is_fullscreen(probe->query(), own));
                    std::this_thread::sleep_for(std::chrono::seconds(3));
                }
            }).detach();
        } catch (const std::system_error& e) {
            log::error(kLog, "[FullscreenWatch] failed to spawn thread: {}", e.what());
        }
    });
}

}  // namespace qm::core
