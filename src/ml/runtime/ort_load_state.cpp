/*
 * Keeps an atomic flag that rises and falls with each load, and a mutex-guarded start time that
 * the first load fixes for good.
 */
#include "ml/runtime/ort_load_state.hpp"

#include <atomic>
#include <mutex>

namespace qm::ml {
namespace {

std::atomic<bool> g_pending{false};
std::mutex g_mutex;
std::optional<std::chrono::steady_clock::time_point> g_started;

}  // namespace

void begin_ort_load() {
    {
        std::lock_guard lock(g_mutex);
        if (!g_started) g_started = std::chrono::steady_clock::now();
    }
    // Raised after the time is stored, so a reader that sees the flag up also finds a start time.
    g_pending.store(true);
}

void end_ort_load() { g_pending.store(false); }

bool ort_load_pending() { return g_pending.load(); }

std::optional<std::chrono::steady_clock::time_point> ort_load_started_at() {
    std::lock_guard lock(g_mutex);
    return g_started;
}

}  // namespace qm::ml
