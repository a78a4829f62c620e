// date_queries: photos selected by capture time (the datetime text "YYYY-MM-DD HH:MM:SS"): the
// same month and day in earlier years, the same week (plus or minus 3 days) in earlier years,
// and every dated embedded photo in capture order. The keys follow the local date of `now`.
//
// The week window measures from the present moment carried into the photo's own year and into
// the years beside it, so a window around New Year reaches across the turn of the year (only
// into years before the current one). A 29 February carried into a common year is 1 March.
// The selections read the capture days (photo_day_counts) first and only the photos of the days
// that can match, through the capture-time index; they run on the library's reader connection.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql/library_database.hpp"

namespace qm::db {

struct DatedPhoto {
    std::string year;  // the first four characters of datetime
    std::string path;
    std::string datetime;
    bool operator==(const DatedPhoto&) const = default;
};

struct MomentPhoto {
    std::string path;
    std::string datetime;
    double blur_score = -1;
    bool operator==(const MomentPhoto&) const = default;
};

using Clock = std::chrono::system_clock;

// Newest first.
Result<std::vector<std::string>> get_photos_on_this_day(LibraryDatabase& db, Clock::time_point now = Clock::now());
Result<std::vector<DatedPhoto>> get_photos_on_this_day_by_year(LibraryDatabase& db, Clock::time_point now = Clock::now());
Result<std::vector<DatedPhoto>> get_photos_this_week_by_year(LibraryDatabase& db, Clock::time_point now = Clock::now());
// Both reads above in one pass over the capture days: the on-this-day photos, and the week's
// without them (a photo of both is on this day alone), each newest first.
struct MemoryPhotos {
    std::vector<DatedPhoto> on_this_day;
    std::vector<DatedPhoto> this_week;
};
Result<MemoryPhotos> get_memory_photos(LibraryDatabase& db, Clock::time_point now = Clock::now());
// The statement each by-year read runs and its two parameters at `now` (?1, ?2), so a bare run
// of the same text can be set beside the command.
struct DatedStatement {
    std::string_view sql;
    std::string first, second;
};
DatedStatement on_this_day_by_year_statement(Clock::time_point now);
DatedStatement this_week_by_year_statement(Clock::time_point now);
// Oldest first.
Result<std::vector<MomentPhoto>> get_photos_for_moments(LibraryDatabase& db);

}  // namespace qm::db
