/*
 * Gives the current time from an installed clock or else from the system; one mutex guards the
 * swap.
 */
#include "service/usage/usage_clock.hpp"

#include <mutex>

#include "service/usage/behaviour_records.hpp"

namespace qm::service {
namespace {

std::mutex g_mutex;
std::function<std::int64_t()> g_clock;

}  // namespace

std::int64_t usage_now_ms() {
    {
        std::lock_guard lock(g_mutex);
        // Runs with g_mutex held, so an installed clock must not call back into these functions.
        if (g_clock) return g_clock();
    }
    return unix_now_ms();
}

void set_usage_clock(std::function<std::int64_t()> clock) {
    std::lock_guard lock(g_mutex);
    g_clock = std::move(clock);
}

}  // namespace qm::service
