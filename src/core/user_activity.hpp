// user_activity: the instant of the user's last input (the UI's activity reports, focus of
// the main window, a search) and the 4 s window in which background work steps aside.
// Thread-safe; the process-wide instance runs on the system clock.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "core/clock.hpp"

namespace qm::core {

class UserActivity {
public:
    static constexpr std::chrono::seconds kActiveWindow{4};

    explicit UserActivity(Clock& clock);
    void record();  // the user did something now
    // True for 4 s after a report, and when the report lies after now (clock anomaly).
    bool recently_active() const;
    // Blocks in 250 ms steps while the user is active, at most `limit` (plus one step).
    void wait_while_active(Clock::duration limit) const;

private:
    Clock& clock_;
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> last_;
};

UserActivity& user_activity();

}  // namespace qm::core
