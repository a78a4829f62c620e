/*
 * Holds process-wide state behind plain functions: an exit flag paired with a condition variable,
 * and limits copied in and out under a mutex of their own. Once the flag is set, waits return at
 * once, because their predicate reads it before sleeping.
 */
#include "service/ocr/ocr_backfill_parts.hpp"

#include <condition_variable>
#include <mutex>

#include "core/governor/governor.hpp"

namespace qm::service::ocr_parts {
namespace {

std::atomic<bool> g_exiting{false};
std::mutex g_exit_mu;
std::condition_variable g_exit_cv;

Switches g_switches;

std::mutex g_limits_mu;
OcrBackfillLimits g_limits;

}  // namespace

bool exiting() { return g_exiting.load(); }

void begin_exit() {
    {
        // Stored under the mutex although the flag is atomic: a store between a waiter's check and
        // its sleep would lose the notify.
        std::lock_guard lock(g_exit_mu);
        g_exiting.store(true);
    }
    g_exit_cv.notify_all();
}

bool wait_unless_exiting(std::chrono::milliseconds d) {
    std::unique_lock lock(g_exit_mu);
    return !g_exit_cv.wait_for(lock, d, [] { return g_exiting.load(); });
}

void wait_while_user_active_unless_exiting(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (core::user_recently_active() && std::chrono::steady_clock::now() < until) {
        if (!wait_unless_exiting(std::chrono::milliseconds(200))) return;
    }
}

Switches& switches() { return g_switches; }

OcrBackfillLimits backfill_limits() {
    std::lock_guard lock(g_limits_mu);
    return g_limits;
}

void set_backfill_limits(const OcrBackfillLimits& limits) {
    std::lock_guard lock(g_limits_mu);
    g_limits = limits;
}

}  // namespace qm::service::ocr_parts
