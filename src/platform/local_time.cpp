/*
 * Converts between instants and local calendar time through the C library's time zone data, which
 * both directions load once through the same flag.
 */
#include "platform/local_time.hpp"

#include <time.h>

#include <mutex>

namespace qm::platform {
namespace {

std::once_flag g_tzset_once;

std::tm local_tm(std::chrono::system_clock::time_point instant) {
    std::call_once(g_tzset_once, [] { tzset(); });
    // Rounds down rather than towards zero, so half a second before the epoch belongs to second
    // -1, not 0.
    const auto secs = std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count();
    const time_t t = static_cast<time_t>(secs);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

LocalDateTime from_tm(const std::tm& tm) {
    // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace

LocalDateTime to_local(std::chrono::system_clock::time_point instant) { return from_tm(local_tm(instant)); }

std::optional<std::chrono::sys_seconds> from_local(const LocalDateTime& local) {
    std::call_once(g_tzset_once, [] { tzset(); });
    std::optional<time_t> best;
    // Tries the time as standard and as summer time. In the hour repeated when clocks go back both
    // can survive the round trip, and the earlier instant is kept; in the hour skipped in spring
    // neither does, which gives nullopt.
    for (int isdst : {0, 1}) {
        std::tm tm{};
        tm.tm_year = local.year - 1900;
        tm.tm_mon = local.month - 1;
        tm.tm_mday = local.day;
        tm.tm_hour = local.hour;
        tm.tm_min = local.minute;
        tm.tm_sec = local.second;
        tm.tm_isdst = isdst;
        // mktime's -1 is also the instant of 23:59:59 UTC on the last day of 1969, and it
        // normalises a time that does not exist: only the round trip tells either apart.
        const time_t t = mktime(&tm);
        std::tm back{};
        if (localtime_r(&t, &back) == nullptr || !(from_tm(back) == local)) continue;
        if (!best || t < *best) best = t;
    }
    if (!best) return std::nullopt;
    return std::chrono::sys_seconds(std::chrono::seconds(*best));
}

std::int64_t utc_offset_seconds(std::chrono::system_clock::time_point instant) {
    return local_tm(instant).tm_gmtoff;
}

}  // namespace qm::platform
