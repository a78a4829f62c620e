// smart_album_dates: the dates a smart album's date conditions bind, in the datetime text the
// photos store ("YYYY-MM-DD HH:MM:SS", compared as text): a date range's bounds (a year and month
// or a whole date at each end, the end made exclusive where the following day has a text of its
// own) and a relative date's cutoff in the local calendar. Pure apart from the local time zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::service {

// The bounds a date range binds, and whether the end is exclusive ("<") or inclusive ("<=").
struct DateRangeBounds {
    std::string start;
    std::string end;
    bool end_exclusive = false;
};
DateRangeBounds date_range_bounds(std::string_view start, std::string_view end);
// The local calendar date `days` whole days before `now`, "%Y-%m-%d"; empty beyond the calendar.
std::string relative_date_cutoff(std::uint32_t days, std::chrono::system_clock::time_point now);

}  // namespace qm::service
