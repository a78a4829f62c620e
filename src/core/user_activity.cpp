/*
 * Keeps the latest input instant under a mutex and compares it with the injected clock on each
 * query, so no timer has to end the window.
 */
#include "core/user_activity.hpp"

namespace qm::core {

UserActivity::UserActivity(Clock& clock) : clock_(clock) {}

void UserActivity::record() {
    const auto now = clock_.now();
    std::lock_guard lock(mutex_);
    last_ = now;
}

bool UserActivity::recently_active() const {
    std::optional<Clock::time_point> last;
    {
        std::lock_guard lock(mutex_);
        last = last_;
    }
    if (!last) return false;
    const auto now = clock_.now();
    return *last > now || now - *last < kActiveWindow;
}

void UserActivity::wait_while_active(Clock::duration limit) const {
    if (!recently_active()) return;
    const auto deadline = clock_.now() + limit;
    // The limit is checked only before a sleep: with 600 ms and steady activity it returns after
    // about 750.
    while (clock_.now() < deadline) {
        clock_.sleep_for(std::chrono::milliseconds(250));
        if (!recently_active()) return;
    }
}

UserActivity& user_activity() {
    static UserActivity instance(system_clock());
    return instance;
}

}  // namespace qm::core
