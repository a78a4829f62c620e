// schema: the layout of photo_db.sqlite as 33 numbered migration scripts. Version N's script
// brings a file from version N-1 to N; the file's PRAGMA user_version names the last applied.
// Steps only add (tables, columns, indexes, triggers) apart from four small data repairs (13, 14,
// 16, 30). Step 21 adds photo_day_counts (photos per capture day), kept in step with photos by triggers;
// step 22 indexes the path of the full-text table's stored rows; 25 indexes the place names, 26
// the colours' chroma points, 27 the dated photos' capture times and paths; 28 gives each colour
// row its photo's id and capture date, kept by triggers, and extends the chroma index with them;
// 29 adds photo_place_counts (photos per distinct place), kept by triggers as the day counts are;
// 31 puts the capture date beside the rating in the rating's index; 32 files each colour row in a
// cell of its chroma point (kept by triggers) and indexes the cells in place of the chroma points.
// 33 gives each source folder's row the count of photos its last walk passed over for their names.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qm::db {

struct Migration {
    std::int32_t version;
    std::string_view script;
};

inline constexpr std::int32_t kSchemaVersion = 33;

// Versions 1..kSchemaVersion, ascending.
std::span<const Migration> schema_migrations();

// The statement that creates the delete trigger of photo_day_counts: a whole-table delete of
// photos is a truncate only while photos has no trigger, so clear_photos drops this one and
// creates it again inside its own transaction.
std::string_view photo_day_count_delete_trigger();
// The same for the trigger that hands a deleted photo's colour row a NULL id and date; clear_photos
// clears those columns of every colour row itself.
std::string_view photo_colour_delete_trigger();
// The same for the delete trigger of photo_place_counts.
std::string_view photo_place_count_delete_trigger();

}  // namespace qm::db
