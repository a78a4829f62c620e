// local_time: conversions between instants and wall-clock times of the process's time zone
// (glibc, TZ rules). A wall-clock time inside a DST gap has no instant; one inside an overlap
// takes the earlier instant. The zone is read from the environment at the first call: never
// setenv("TZ") once threads run (tests set TZ for their whole process).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace qm::platform {

struct LocalDateTime {
    int year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    bool operator==(const LocalDateTime&) const = default;
};

LocalDateTime to_local(std::chrono::system_clock::time_point instant);
std::optional<std::chrono::sys_seconds> from_local(const LocalDateTime& local);
// Seconds east of UTC in force at the instant.
std::int64_t utc_offset_seconds(std::chrono::system_clock::time_point instant);

}  // namespace qm::platform
