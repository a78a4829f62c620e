/*
 * Holds the instant of the last input behind a mutex and lets background work wait until it is old
 * enough. The process-wide instance shares that instant with last_user_activity().
 */
#include "core/governor/user_activity.hpp"

#include "core/shared_state.hpp"

namespace qm::core {

UserActivity::UserActivity(Clock& clock, std::shared_ptr<Instant> last) : clock_(clock), last_(std::move(last)) {}

UserActivity::UserActivity(Clock& clock) : UserActivity(clock, std::make_shared<Instant>()) {}

void UserActivity::record() {
    const auto now = clock_.now();
    *last_->lock() = now;
}

bool UserActivity::recently_active() const {
    // Copies the instant; the lock ends with this statement.
    const std::optional<Clock::time_point> last = *last_->lock();
    if (!last) return false;
    const auto now = clock_.now();
    return *last > now || now - *last < kActiveWindow;
}

// A limit of 600 ms allows three sleeps, about 750 ms in all.
void UserActivity::wait_while_active(Clock::duration limit) const {
    if (!recently_active()) return;
    const auto deadline = clock_.now() + limit;
    while (clock_.now() < deadline) {
        clock_.sleep_for(std::chrono::milliseconds(250));
        if (!recently_active()) return;
    }
}

UserActivity& user_activity() {
    static UserActivity instance(system_clock(), last_user_activity());
    return instance;
}

}  // namespace qm::core
