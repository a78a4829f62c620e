// date_listings: the library by capture date for the browse views: photos per year and month
// (the timeline), photos per day (the calendar) and one page of the photos of a year, a month or
// a day, newest first. The capture time is the datetime text "YYYY-MM-DD HH:MM:SS" (or empty),
// compared and cut as text, so text order is time order; no time zone takes part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/photo_listing.hpp"
#include "db/sql/library_database.hpp"
#include "records/json_text.hpp"
#include "records/json_writer.hpp"

namespace qm::db {

// Both counts read photo_day_counts (photos per capture day, kept by the schema's triggers), a
// few thousand rows, not the library: they answer what grouping photos by substr(datetime, 1, 4)
// and 6..7 (the timeline, datetime at least 7 characters) or by substr(datetime, 1, 10) (the
// calendar, at least 10 characters) would answer.
inline constexpr const char* kTimelineStatement =
    "SELECT substr(day, 1, 4) AS y, substr(day, 6, 2) AS m, SUM(photo_count) AS c "
    "FROM photo_day_counts WHERE length(day) >= 7 GROUP BY y, m";
inline constexpr const char* kPhotoDatesStatement =
    "SELECT day, photo_count FROM photo_day_counts WHERE length(day) >= 10";

// {"2024": {"03": 12, ...}, ...}: years and months as the stored texts, both levels in byte order.
// Rows whose year or month is not a number are left out.
Result<json::Value> get_timeline_counts(LibraryDatabase& db);

// ("YYYY-MM-DD", number of photos), each day once and in byte order (the calendar's answer is an
// object in that order, so nothing downstream sorts again); dates shorter than ten characters are in
// no count.
using DayCount = std::pair<std::string, std::int64_t>;
Result<std::vector<DayCount>> get_photo_dates(LibraryDatabase& db);
// The same days as the calendar's answer, one member a day ({"2024-03-01": 2, ...}), written
// straight from the rows while they come in byte order (as the table keeps them); `days` is how
// many members it has.
struct DayCountsText {
    json::Text text;
    std::size_t days = 0;
};
Result<DayCountsText> get_photo_dates_text(LibraryDatabase& db);

// The datetime window [start, end) of a year, a month or a day, or none when the parts cannot
// name one (not digits, "00", a number beyond 32 bits). A day without a month is ignored. The
// next value keeps the width of the given text ("0999" -> "1000", "09" -> "10"), and a day has no
// carry into the next month: day 31 ends at day "32".
struct DateWindow {
    std::string start;
    std::string end;
    bool operator==(const DateWindow&) const = default;
};
std::optional<DateWindow> date_window(std::string_view year, std::optional<std::string_view> month,
                                      std::optional<std::string_view> day);

// One page of a window, latest datetime first; parts that name no window give no rows. The sink
// form hands each row on as it is read, the list form collects them.
Result<void> get_photos_by_date(LibraryDatabase& db, std::string_view year, std::optional<std::string_view> month,
                                std::optional<std::string_view> day, std::uint64_t limit, std::uint64_t offset,
                                const ListingRowSink& sink);
Result<std::vector<ListingRow>> get_photos_by_date(LibraryDatabase& db, std::string_view year,
                                                   std::optional<std::string_view> month,
                                                   std::optional<std::string_view> day, std::uint64_t limit,
                                                   std::uint64_t offset);
// The same page as the photo ids alone (photos.id), in the same order; the first `first_rows` of
// them also reach `sink` with their listing rows, in order, from the same read of the library (a
// row whose listing columns do not read as its error; a path that does not read fails the call).
// The rest are read off the datetime index.
Result<std::vector<std::int64_t>> get_photo_ids_by_date(LibraryDatabase& db, std::string_view year,
                                                        std::optional<std::string_view> month,
                                                        std::optional<std::string_view> day, std::uint64_t limit,
                                                        std::uint64_t offset, std::uint64_t first_rows,
                                                        const IdRowSink& sink);

}  // namespace qm::db
