// user_activity: the instant of the user's last input (the UI's activity reports, focus of
// the main window, a search) and the 4 s window in which background work steps aside.
// The instant lives in shared state (LAST_USER_ACTIVITY), so whoever stamps it there is seen
// here. Thread-safe; the process-wide instance runs on the system clock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "core/clock.hpp"
#include "core/guarded.hpp"

namespace qm::core {

class UserActivity {
public:
    static constexpr std::chrono::seconds kActiveWindow{4};
    using Instant = Guarded<std::optional<Clock::time_point>>;

    UserActivity(Clock& clock, std::shared_ptr<Instant> last);
    explicit UserActivity(Clock& clock);  // with an instant of its own (tests)
    void record();  // the user did something now
    // True for 4 s after a report, and when the report lies after now (clock anomaly).
    bool recently_active() const;
    // Blocks in 250 ms steps while the user is active, at most `limit` (plus one step).
    void wait_while_active(Clock::duration limit) const;

private:
    Clock& clock_;
    std::shared_ptr<Instant> last_;
};

UserActivity& user_activity();

}  // namespace qm::core
