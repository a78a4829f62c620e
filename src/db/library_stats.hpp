// library_stats: read-only aggregates over the photos for the filter drop-downs, the library
// statistics and the city footprint. Statements are built only from the fixed texts of this
// module (the allowed columns, the groupings' expressions and filters, a limit's digits).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql/library_database.hpp"

namespace qm::db {

// The distinct non-empty values of "camera" or "location" (exactly these), in byte order.
Result<std::vector<std::string>> filter_candidates(LibraryDatabase& db, std::string_view column);

enum class StatsGrouping {
    camera,
    lens,
    year,
    month,    // "YYYY-MM"
    weekday,  // "0" Sunday .. "6" Saturday
    hour,     // "HH"; bare dates are left out
    location,
    rating,   // "0".."5"
    resolution_under_2mp,
    resolution_2_8mp,
    resolution_8_16mp,
    resolution_16_24mp,
    resolution_over_24mp,
};

// What the statistics answer asks of each grouping: the record field it feeds, the bucket
// label of a resolution bucket (one group, "val", holding the bucket's count) and the limit.
struct StatsGroupingUse {
    StatsGrouping grouping;
    std::string_view feeds;
    std::string_view bucket;
    std::uint64_t limit;
};
inline constexpr std::array<StatsGroupingUse, 13> kStatsGroupings{{
    {StatsGrouping::camera, "cameraStats", "", 10},
    {StatsGrouping::lens, "lensStats", "", 10},
    {StatsGrouping::year, "yearlyStats", "", 50},
    {StatsGrouping::month, "monthlyStats", "", 24},
    {StatsGrouping::weekday, "weekdayStats", "", 7},
    {StatsGrouping::hour, "hourlyStats", "", 24},
    {StatsGrouping::location, "locationStats", "", 10},
    {StatsGrouping::rating, "ratingStats", "", 6},
    {StatsGrouping::resolution_under_2mp, "resolutionStats", "<2MP", 1},
    {StatsGrouping::resolution_2_8mp, "resolutionStats", "2-8MP", 1},
    {StatsGrouping::resolution_8_16mp, "resolutionStats", "8-16MP", 1},
    {StatsGrouping::resolution_16_24mp, "resolutionStats", "16-24MP", 1},
    {StatsGrouping::resolution_over_24mp, "resolutionStats", ">24MP", 1},
}};

struct GroupCount {
    std::string g;  // integer group values (ratings) as decimal text
    std::int64_t c = 0;
    bool operator==(const GroupCount&) const = default;
};

// Biggest groups first (ties in the database's order), at most `limit` of them. A capture time
// the database cannot read as a date has no weekday: it is left out, never fails the answer.
Result<std::vector<GroupCount>> photo_stats_group_by(LibraryDatabase& db, StatsGrouping grouping, std::uint64_t limit);

// Moves with every row of photos or favorites the library's connection writes (counted by the
// connection's update hook, which this module installs at its first stamp and is the only one to
// use), with every commit another connection makes (PRAGMA data_version), and with a table
// emptied whole (SQLite's truncation calls no hook: the last photo row and the favourites' count
// tell it): two equal stamps read the same summaries, so a summary computed at one stamp answers
// for it. Writes to other tables (settings, usage, tags) leave it.
struct ChangeStamp {
    std::uint64_t writes = 0;
    std::int64_t data_version = 0;
    std::int64_t last_photo = 0;  // the largest photo row id, 0 without photos
    std::int64_t favorites = 0;
    bool operator==(const ChangeStamp&) const = default;
};
Result<ChangeStamp> library_change_stamp(LibraryDatabase& db);

struct CityFootprintRow {
    std::string location;
    std::int64_t cnt = 0;
    std::string first_dt;  // smallest non-empty datetime of the place ("" when none is dated)
    std::string last_dt;
    std::string gps;       // greatest non-empty gps text, "" when none
    std::string sp;        // smallest path: the sample photo
    bool operator==(const CityFootprintRow&) const = default;
};

// One row per non-empty location, most photos first.
Result<std::vector<CityFootprintRow>> get_city_footprint(LibraryDatabase& db);

}  // namespace qm::db
