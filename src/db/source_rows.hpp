// source_rows: the source_dirs rows (one SourceStatus per library folder) and the folder keys
// that attribute photo paths to folders.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/photo_types.hpp"
#include "db/sql/library_database.hpp"
#include "records/bridge_store_records.hpp"

namespace qm::db {

// The folder path -> status of every row; a negative or non-integer count fails the whole read.
Result<std::map<std::string, SourceStatus>> list_source_statuses(LibraryDatabase& db);

// Arguments of an upsert. On an existing row the status and error are always replaced (absent
// error clears it), a count of 0 or absent keeps the stored count, an absent scan time keeps the
// stored one, and the stopped flag is always replaced (absent = false). The count of photos
// passed over for their names is replaced when given (0 included: a walk that met none), kept
// when absent (the report of no walk).
struct SourceStatusUpsert {
    std::string_view status;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> indexed;
    std::optional<std::uint64_t> thumbnails;
    std::optional<std::uint64_t> last_scan_at;
    std::optional<bool> stopped_manually;
    std::optional<std::string_view> error;
    std::optional<std::uint64_t> skipped_non_utf8;
};
Result<void> upsert_source_status(LibraryDatabase& db, std::string_view dir, const SourceStatusUpsert& row);

// Replaces the three counts of an existing row as given, 0 included (a recount after photos
// left the folder's view), and the photos passed over for their names when given; the other
// columns stay. A folder without a row gets none.
Result<void> set_source_counts(LibraryDatabase& db, std::string_view dir, std::uint64_t total, std::uint64_t indexed,
                               std::uint64_t thumbnails, std::optional<std::uint64_t> skipped_non_utf8 = std::nullopt);

// A folder without a row is not an error.
Result<void> delete_source_status(LibraryDatabase& db, std::string_view dir);

// Counts each path for every folder whose prefix (separators unified, trailing "/" dropped, one
// "/" added) begins it: a photo of a folder nested in another counts for both, so a folder's
// count is the photos below it whatever else is given. Two texts of one folder: the first holds
// the count, the other 0. One entry per folder, in the order given, each with the folder text
// unchanged. Byte-wise and case-sensitive.
std::vector<DirCount> count_paths_by_folder(std::span<const std::string> paths, std::span<const std::string> dirs);

}  // namespace qm::db
