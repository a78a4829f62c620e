/*
 * Keeps one status row per library folder in source_dirs and counts photo paths by folder. Writes
 * take the main connection, while the listing takes the reader so that it need not queue behind
 * them. Counts are unsigned in memory but signed 64-bit integers in SQLite: as_stored caps them on
 * the way in and read_count refuses negative ones on the way out. upsert_source_status merges a
 * report into what is stored, whereas set_source_counts overwrites the counts.
 * count_paths_by_folder works on its arguments alone and touches no database.
 */
#include "db/source_rows.hpp"

#include <algorithm>
#include <limits>

#include "core/path_rules.hpp"
#include "core/sqlite/sql_statement.hpp"

namespace qm::db {
namespace {

// Without the sign check, a stored -1 would turn into 18446744073709551615 in the cast.
Result<std::uint64_t> read_count(const core::Statement& stmt, int col) {
    auto v = stmt.column_int(col);
    if (!v) return std::unexpected(v.error());
    if (*v < 0) return fail("Integer {} out of range at index {}", *v, col);
    return static_cast<std::uint64_t>(*v);
}

// Values above 9223372036854775807 are stored as that number. A plain cast would make them
// negative, and read_count would then fail the whole listing.
std::int64_t as_stored(std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

Result<std::map<std::string, SourceStatus>> list_source_statuses(LibraryDatabase& db) {
    auto conn = db.lock_reader();  // the window's read at every page load
    if (!conn) return std::unexpected(conn.error());
    // The row handler below reads by position, 0 for dir to 8 for skipped_non_utf8, so a new
    // column belongs at the end or the indexes must move with it.
    auto stmt = core::Statement::prepare(
        *conn, "SELECT dir, status, total, indexed, thumbnails, last_scan_at, stopped_manually, error, skipped_non_utf8 "
        "FROM source_dirs");
    if (!stmt) return std::unexpected(stmt.error());
    std::map<std::string, SourceStatus> out;
    auto walked = core::for_each_row(*stmt, [&](const core::Statement& row) -> Result<void> {
        auto dir = row.column_text(0);
        if (!dir) return std::unexpected(dir.error());
        SourceStatus s;
        auto status = row.column_text(1);
        if (!status) return std::unexpected(status.error());
        s.status = std::move(*status);
        auto total = read_count(row, 2);
        if (!total) return std::unexpected(total.error());
        auto indexed = read_count(row, 3);
        if (!indexed) return std::unexpected(indexed.error());
        auto thumbnails = read_count(row, 4);
        if (!thumbnails) return std::unexpected(thumbnails.error());
        s.total = *total, s.indexed = *indexed, s.thumbnails = *thumbnails;
        auto scan = row.column_opt_int(5);
        if (!scan) return std::unexpected(scan.error());
        // A NULL scan time leaves the field unset, which differs from a stored 0. The sign check
        // is repeated here because read_count does not handle a column that may be NULL.
        if (*scan) {
            if (**scan < 0) return fail("Integer {} out of range at index 5", **scan);
            s.last_scan_at = static_cast<std::uint64_t>(**scan);
        }
        auto stopped = row.column_int32(6);
        if (!stopped) return std::unexpected(stopped.error());
        s.stopped_manually = *stopped != 0;
        auto error = row.column_opt_text(7);
        if (!error) return std::unexpected(error.error());
        s.error = std::move(*error);
        auto skipped = read_count(row, 8);
        if (!skipped) return std::unexpected(skipped.error());
        // A stored 0 leaves the field as it was constructed, so only a folder with skipped photos
        // reports a number.
        if (*skipped > 0) s.skipped_non_utf8 = *skipped;
        out.insert_or_assign(std::move(*dir), std::move(s));
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

// Inserts the row or merges it into the existing one in a single statement, so no separate lookup
// is needed. With a stored total of 120, a report of 80 stores 80, while a report of 0 or without
// a total leaves 120.
Result<void> upsert_source_status(LibraryDatabase& db, std::string_view dir, const SourceStatusUpsert& row) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto run = [&]() -> Result<void> {
        // ?9 appears twice on purpose. The VALUES list turns an absent count into 0 for a new row,
        // so excluded.skipped_non_utf8 can no longer tell absent from 0; the update part therefore
        // looks at ?9 itself, where NULL still means absent.
        auto stmt = core::Statement::prepare(
            *conn,
            "INSERT INTO source_dirs (dir, status, total, indexed, thumbnails, last_scan_at, stopped_manually, error,\n"
            "skipped_non_utf8)\n"
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, COALESCE(?9, 0))\n"
            "ON CONFLICT(dir) DO UPDATE SET\n"
            "status = excluded.status,\n"
            "total = CASE WHEN excluded.total > 0 THEN excluded.total ELSE source_dirs.total END,\n"
            "indexed = CASE WHEN excluded.indexed > 0 THEN excluded.indexed ELSE source_dirs.indexed END,\n"
            "thumbnails = CASE WHEN excluded.thumbnails > 0 THEN excluded.thumbnails ELSE source_dirs.thumbnails END,\n"
            "last_scan_at = COALESCE(excluded.last_scan_at, source_dirs.last_scan_at),\n"
            "stopped_manually = COALESCE(excluded.stopped_manually, source_dirs.stopped_manually),\n"
            "error = excluded.error,\n"
            "skipped_non_utf8 = COALESCE(?9, source_dirs.skipped_non_utf8)");
        if (!stmt) return std::unexpected(stmt.error());
        if (auto b = stmt->bind_text(1, dir); !b) return b;
        if (auto b = stmt->bind_text(2, row.status); !b) return b;
        // Absent and 0 are both bound as 0, which the CASE expressions take as "keep the stored
        // count".
        if (auto b = stmt->bind_int(3, as_stored(row.total.value_or(0))); !b) return b;
        if (auto b = stmt->bind_int(4, as_stored(row.indexed.value_or(0))); !b) return b;
        if (auto b = stmt->bind_int(5, as_stored(row.thumbnails.value_or(0))); !b) return b;
        // NULL, not 0, stands for an absent scan time, since COALESCE falls back to the stored
        // time only on NULL.
        if (auto b = row.last_scan_at ? stmt->bind_int(6, as_stored(*row.last_scan_at)) : stmt->bind_null(6); !b)
            return b;
        // This is never NULL, so the COALESCE on stopped_manually takes the new value each time.
        if (auto b = stmt->bind_int(7, row.stopped_manually.value_or(false) ? 1 : 0); !b) return b;
        // The update copies this column without COALESCE, so binding NULL clears an earlier error.
        if (auto b = row.error ? stmt->bind_text(8, *row.error) : stmt->bind_null(8); !b) return b;
        if (auto b = row.skipped_non_utf8 ? stmt->bind_int(9, as_stored(*row.skipped_non_utf8)) : stmt->bind_null(9); !b)
            return b;
        return stmt->run();
    };
    if (auto done = run(); !done) return fail("upsert_source_status 失败: {}", done.error().message);
    return {};
}

// There is no CASE here as in the upsert: if a recount finds nothing, a stored total of 120
// becomes 0. Only skipped_non_utf8 can keep its value, when NULL is bound for it.
Result<void> set_source_counts(LibraryDatabase& db, std::string_view dir, std::uint64_t total, std::uint64_t indexed,
                               std::uint64_t thumbnails, std::optional<std::uint64_t> skipped_non_utf8) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(
        *conn, "UPDATE source_dirs SET total = ?2, indexed = ?3, thumbnails = ?4, "
        "skipped_non_utf8 = COALESCE(?5, skipped_non_utf8) WHERE dir = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_text(1, dir); !b) return b;
    if (auto b = stmt->bind_int(2, as_stored(total)); !b) return b;
    if (auto b = stmt->bind_int(3, as_stored(indexed)); !b) return b;
    if (auto b = stmt->bind_int(4, as_stored(thumbnails)); !b) return b;
    if (auto b = skipped_non_utf8 ? stmt->bind_int(5, as_stored(*skipped_non_utf8)) : stmt->bind_null(5); !b) return b;
    if (auto done = stmt->run(); !done) return fail("set_source_counts 失败: {}", done.error().message);
    return {};
}

// dir is bound as given, without normalising, so it should be spelled as it was when the row was
// written.
Result<void> delete_source_status(LibraryDatabase& db, std::string_view dir) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, "DELETE FROM source_dirs WHERE dir = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_text(1, dir); !b) return b;
    return stmt->run();
}

// Compares each path with each folder, so the work grows with the product of the two. The "/" that
// ends each prefix keeps a folder "D:/a" from claiming "D:/ab/1.jpg".
std::vector<DirCount> count_paths_by_folder(std::span<const std::string> paths, std::span<const std::string> dirs) {
    // The prefix of each folder (its normalised form and one "/"); a folder written twice
    // (another separator, a trailing slash) counts under its first text only.
    std::vector<std::string> prefixes;
    // repeated, prefixes and dirs run in parallel: index i means the same folder in all three.
    std::vector<bool> repeated;
    prefixes.reserve(dirs.size());
    for (const auto& d : dirs) {
        std::string prefix = core::normalize_path(d) + "/";
        // The search must come before the push_back, or each folder would find its own prefix and
        // count as repeated.
        repeated.push_back(std::find(prefixes.begin(), prefixes.end(), prefix) != prefixes.end());
        prefixes.push_back(std::move(prefix));
    }
    // A folder text given twice shares one count.
    std::map<std::string_view, std::uint32_t> counts;
    // The keys are views into the strings of dirs, which stay in place for the whole call.
    for (const auto& d : dirs) counts.emplace(d, 0);
    std::string path;
    for (const auto& p : paths) {
        // The copy lets the separators be changed without touching the caller's path, and its
        // buffer is reused from one path to the next.
        path.assign(p);
        std::replace(path.begin(), path.end(), '\\', '/');
        // A photo of a folder nested in another lies in both: each folder counts every photo
        // below it, as a walk of that folder finds them.
        for (std::size_t i = 0; i < prefixes.size(); ++i) {
            // Skipping repeated entries also matters for identical texts: both would reach the
            // same counter, and each photo would count twice.
            if (repeated[i] || !path.starts_with(prefixes[i])) continue;
            auto& c = counts[dirs[i]];
            // Stops at 4294967295 instead of wrapping round to 0.
            if (c != std::numeric_limits<std::uint32_t>::max()) ++c;
        }
    }
    std::vector<DirCount> out;
    out.reserve(dirs.size());
    // Looked up by text, so identical texts show the same count. For the folders "a", "a/", "a"
    // and the path "a/x.jpg" the result is 1, 0, 1.
    for (const auto& d : dirs) out.push_back({d, counts[d]});
    return out;
}

}  // namespace qm::db
