/*
 * Fills in-memory results from the library tables, each from a single prepared statement.
 * Functions that walk the whole table take `lock_scanner`, while the row count and the one-photo
 * read take `lock_reader`, so a new query here should pick its connection by how long it runs. The
 * walks hand `for_each_row` a callback that copies one row into a local container, and that
 * container is returned after the walk has succeeded, so a caller gets a complete result or an
 * error.
 */
#include "db/photo_lookup.hpp"

#include "core/sqlite/sql_statement.hpp"

namespace qm::db {

// The keys are the path text exactly as stored, with no normalising, so a lookup has to use the
// same spelling.
Result<std::unordered_map<std::string, double>> get_path_mtime_map(LibraryDatabase& db) {
    auto conn = db.lock_scanner();  // a pass over every photo (the start-up reconcile's)
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, "SELECT path, mtime FROM photos");
    if (!stmt) return fail("prepare get_path_mtime_map 失败: {}", stmt.error().message);
    std::unordered_map<std::string, double> out;
    auto done = core::for_each_row(*stmt, [&](const core::Statement& s) -> Result<void> {
        auto path = s.column_text(0);
        if (!path) return std::unexpected(path.error());
        auto mtime = s.column_real(1);
        if (!mtime) return std::unexpected(mtime.error());
        // Photo rows are unique by path (the upsert in photo_writes.cpp relies on that), so
        // nothing is overwritten here and the map ends with one entry per row.
        out.insert_or_assign(std::move(*path), *mtime);
        return {};
    });
    if (!done) return fail("get_path_mtime_map 行读取失败: {}", done.error().message);
    return out;
}

// The set drops row order and folds equal ids into one, so its size is the number of distinct ids.
Result<std::unordered_set<std::string>> get_all_image_ids(LibraryDatabase& db) {
    auto conn = db.lock_scanner();  // a pass over every photo
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, "SELECT image_id FROM photos");
    if (!stmt) return std::unexpected(stmt.error());
    std::unordered_set<std::string> out;
    auto done = core::for_each_row(*stmt, [&](const core::Statement& s) -> Result<void> {
        auto id = s.column_text(0);
        if (!id) return std::unexpected(id.error());
        out.insert(std::move(*id));
        return {};
    });
    if (!done) return std::unexpected(done.error());
    return out;
}

Result<LibraryCounts> library_counts(LibraryDatabase& db) {
    auto conn = db.lock_scanner();  // a pass over every photo (the embedded ones are not indexed)
    if (!conn) return std::unexpected(conn.error());
    // Three scalar subqueries in one SELECT are answered from the same state of the database, so
    // `embedded` can't exceed `photos`. The favourites are counted from their own table without a
    // join, so a favourite whose photo row is gone still counts.
    auto stmt = core::Statement::prepare(*conn,
                                   "SELECT (SELECT COUNT(*) FROM photos), (SELECT COUNT(*) FROM photos WHERE "
                                   "has_embedding = 1), (SELECT COUNT(*) FROM favorites)");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // A SELECT without FROM yields one row even on an empty library (0, 0, 0); the check keeps the
    // column reads below from running without a row.
    if (!*row) return fail_text("Query returned no rows");
    LibraryCounts counts;
    // The order must match the SELECT list: column 0 goes to `photos`, 1 to `embedded`, 2 to
    // `favorites`. A count added to one has to be added to the other and to the loop bound.
    std::int64_t* fields[] = {&counts.photos, &counts.embedded, &counts.favorites};
    for (int i = 0; i < 3; ++i) {
        auto v = stmt->column_int(i);
        if (!v) return std::unexpected(v.error());
        *fields[i] = *v;
    }
    return counts;
}

Result<std::int64_t> count_all_photos(LibraryDatabase& db) {
    // The window's first question at every page load: never behind a batch's write or a
    // start-up pass that holds the main connection.
    auto conn = db.lock_reader();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, "SELECT COUNT(*) FROM photos");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail_text("Query returned no rows");
    // The column read is itself a Result, so a failed read reaches the caller as it is.
    return stmt->column_int(0);
}

Result<std::optional<DisplaySizeInfo>> get_display_size_info(LibraryDatabase& db, std::string_view path) {
    auto conn = db.lock_reader();  // a point read: never behind a batch's write or a start-up pass
    if (!conn) return std::unexpected(conn.error());
    // The LEFT JOIN keeps a photo that was never rotated, and COALESCE turns its missing degrees
    // into 0. A 4000x3000 photo without a rotation row gives {4000, 3000, 0}; with a row of 90 it
    // gives {4000, 3000, 90}, the sides not swapped.
    auto stmt = core::Statement::prepare(*conn,
                                   "SELECT p.width, p.height, COALESCE(r.degrees, 0) FROM photos p LEFT JOIN "
                                   "rotations r ON r.path = p.path WHERE p.path = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_text(1, path); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // An unknown path is a successful answer holding an empty optional, which callers must tell
    // apart from an error.
    if (!*row) return std::optional<DisplaySizeInfo>();
    auto w = stmt->column_int(0);
    if (!w) return std::unexpected(w.error());
    auto h = stmt->column_int(1);
    if (!h) return std::unexpected(h.error());
    auto d = stmt->column_int32(2);
    if (!d) return std::unexpected(d.error());
    return std::optional<DisplaySizeInfo>(DisplaySizeInfo{*w, *h, *d});
}

Result<std::vector<EffectiveGps>> get_effective_gps(LibraryDatabase& db) {
    auto conn = db.lock_scanner();  // a pass over every photo
    if (!conn) return std::unexpected(conn.error());
    // NULLIF turns an empty text into NULL so that COALESCE moves on to the next choice: gps ''
    // with gps_inferred 'B' gives 'B', and gps 'A' with 'B' gives 'A'. The WHERE drops rows where
    // both are empty or NULL, since NULL <> '' isn't true.
    auto stmt = core::Statement::prepare(*conn,
                                   "SELECT path, COALESCE(NULLIF(gps, ''), NULLIF(gps_inferred, ''), '') AS egps, "
                                   "location, COALESCE(location_district, '') FROM photos WHERE gps <> '' OR "
                                   "gps_inferred <> ''");
    if (!stmt) return fail("query effective gps 失败: {}", stmt.error().message);
    std::vector<EffectiveGps> out;
    auto done = core::for_each_row(*stmt, [&](const core::Statement& s) -> Result<void> {
        EffectiveGps e;
        // Same order as the SELECT list. The pointers aim into this row's `e`, so they have to be
        // made anew inside the callback.
        std::string* fields[] = {&e.path, &e.gps, &e.location, &e.district};
        for (int i = 0; i < 4; ++i) {
            auto t = s.column_text(i);
            if (!t) return std::unexpected(t.error());
            *fields[i] = std::move(*t);
        }
        out.push_back(std::move(e));
        return {};
    });
    if (!done) return std::unexpected(done.error());
    return out;
}

Result<std::unordered_map<std::string, std::string>> get_dated_paths(LibraryDatabase& db) {
    auto conn = db.lock_scanner();  // a pass over every photo
    if (!conn) return std::unexpected(conn.error());
    // The condition drops NULL as well as empty capture times.
    auto stmt = core::Statement::prepare(*conn, "SELECT path, datetime FROM photos WHERE datetime <> ''");
    if (!stmt) return std::unexpected(stmt.error());
    std::unordered_map<std::string, std::string> out;
    auto done = core::for_each_row(*stmt, [&](const core::Statement& s) -> Result<void> {
        auto path = s.column_text(0);
        if (!path) return std::unexpected(path.error());
        auto dt = s.column_text(1);
        if (!dt) return std::unexpected(dt.error());
        out.insert_or_assign(std::move(*path), std::move(*dt));
        return {};
    });
    if (!done) return std::unexpected(done.error());
    return out;
}

Result<std::vector<std::string>> get_paths_newest_first(LibraryDatabase& db) {
    auto conn = db.lock_scanner();  // a pass over every photo
    if (!conn) return std::unexpected(conn.error());
    // The datetime is compared as text, so the order is right as long as the stored form sorts by
    // time. An empty text sorts lowest and so comes last under DESC, and the path gives photos of
    // the same moment a fixed order.
    auto stmt = core::Statement::prepare(*conn, "SELECT path FROM photos ORDER BY datetime DESC, path ASC");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<std::string> out;
    auto done = core::for_each_row(*stmt, [&](const core::Statement& s) -> Result<void> {
        auto path = s.column_text(0);
        if (!path) return std::unexpected(path.error());
        out.push_back(std::move(*path));
        return {};
    });
    if (!done) return std::unexpected(done.error());
    return out;
}

}  // namespace qm::db
