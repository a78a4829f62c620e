#include "platform/local_time.hpp"

#include <gtest/gtest.h>

using namespace std::chrono;

// Whatever the zone, a wall-clock time read from an instant leads back to it (no zone has a
// change of offset at these instants).
TEST(LocalTime, WallClockTimesLeadBackToTheirInstants) {
    const struct {
        std::int64_t seconds;
        const char* why;
    } cases[] = {
        {-2, "before the epoch"},
        {-1, "the last second of 1969 UTC, which mktime also uses for its error"},
        {0, "the epoch"},
        {1'709'208'001, "a leap day"},
    };
    for (const auto& c : cases) {
        const sys_seconds instant{seconds(c.seconds)};
        EXPECT_EQ(qm::platform::from_local(qm::platform::to_local(instant)), instant) << c.why;
    }
}
