/*
 * Serves the engine's clock, config folder and two book-keeping writes, taking each from an
 * installed hook or else from the real system. The clock sits in an atomic; the other hooks sit
 * behind a mutex.
 */
#include "ml/runtime/clip_context.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

#include "ml/engine/clip_engine_testing.hpp"
#include "ml/runtime/ep_bookkeeping.hpp"
#include "platform/data_dirs.hpp"

namespace qm::ml {

namespace fs = std::filesystem;
namespace {

std::uint64_t steady_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count()) + 1;  // +1: 0 means "never" in every timer here
}

struct Hooks {
    std::mutex lock;
    ClipTestHooks hooks;
};
// Never freed, so a call during static destruction still finds a live mutex.
Hooks& hooks() {
    static auto* h = new Hooks;
    return *h;
}
std::atomic<ClipClock> g_clock{&steady_ms};

}  // namespace

std::uint64_t clip_now_ms() { return g_clock.load()(); }

fs::path clip_config_dir() {
    {
        std::lock_guard lock(hooks().lock);
        if (hooks().hooks.config_dir) return *hooks().hooks.config_dir;
    }
    return platform::config_dir();
}

void set_clip_test_hooks(ClipTestHooks h) {
    // A null clock becomes steady_ms, because clip_now_ms() calls the pointer untested.
    g_clock.store(h.clock ? h.clock : &steady_ms);
    std::lock_guard lock(hooks().lock);
    hooks().hooks = std::move(h);
}

void recovery_mark_ep_failed(const std::string& key) {
    std::function<void(const std::string&)> f;
    {
        std::lock_guard lock(hooks().lock);
        // Copied under the lock and called after its release, so a hook may itself call
        // clip_config_dir() without deadlocking on this non-recursive mutex.
        f = hooks().hooks.mark_ep_failed;
    }
    if (f) {
        // ml::mark_ep_failed ignores "cpu" by itself; a hook needs the same filter here.
        if (key != "cpu") f(key);
    } else {
        ml::mark_ep_failed(key, clip_config_dir());
    }
}

void recovery_reset_failed_ep(const std::string& key) {
    std::function<void(const std::string&)> f;
    {
        std::lock_guard lock(hooks().lock);
        f = hooks().hooks.reset_failed_ep;
    }
    if (f) {
        f(key);
    } else {
        ml::reset_failed_ep(key, clip_config_dir());
    }
}

}  // namespace qm::ml
