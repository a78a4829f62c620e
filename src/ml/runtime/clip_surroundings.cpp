/*
 * Routes the engine's clock, folder and book-keeping through one atomic pointer, where null
 * selects a system instance built on first use.
 */
#include "ml/runtime/clip_surroundings.hpp"

#include <atomic>
#include <chrono>

#include "ml/runtime/ep_bookkeeping.hpp"
#include "platform/data_dirs.hpp"

namespace qm::ml {

namespace fs = std::filesystem;
namespace {

const SystemClipSurroundings& system_surroundings() {
    static const auto* s = new SystemClipSurroundings;  // never freed: timers may run at exit
    return *s;
}

std::atomic<const ClipSurroundings*> g_surroundings{nullptr};

}  // namespace

std::uint64_t SystemClipSurroundings::now_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count()) + 1;  // +1: 0 means "never" in every timer
}

fs::path SystemClipSurroundings::config_dir() const { return platform::config_dir(); }

// config_dir() is a virtual call, so a derived replacement that overrides the folder alone also
// redirects this write and the reset below.
void SystemClipSurroundings::mark_ep_failed(const std::string& key) const { ml::mark_ep_failed(key, config_dir()); }

void SystemClipSurroundings::reset_failed_ep(const std::string& key) const { ml::reset_failed_ep(key, config_dir()); }

const ClipSurroundings& clip_surroundings() {
    // Loaded once into a local, so the null test and the dereference see the same pointer even
    // when a replacement is swapped in between.
    const ClipSurroundings* s = g_surroundings.load();
    return s ? *s : system_surroundings();
}

void set_clip_surroundings(const ClipSurroundings* replacement) { g_surroundings.store(replacement); }

}  // namespace qm::ml
