/*
 * Keeps one stored colour per photo path, each call preparing its own SQL on the locked connection
 * and handing failures back as a Result. A photo lacks a colour when the join of the photos table
 * with the colour table finds no row for its path, so storing a batch shortens that list. The
 * search computes its distances in SQL and leaves the sorting and the cut to the database.
 */
#include "db/colour_rows.hpp"

#include <algorithm>
#include <utility>

#include <sqlite3.h>

#include "core/log/logger.hpp"
#include "core/sqlite/sql_statement.hpp"

namespace qm::db {
namespace {

constexpr std::string_view kLog = "quillmere_lib::db::colour_rows";

// The range test comes before the cast, which alone would wrap a stored 300 to 44 and give a wrong
// colour without an error.
Result<std::uint8_t> column_u8(const core::Statement& stmt, int col) {
    auto value = stmt.column_int(col);
    if (!value) return std::unexpected(value.error());
    if (*value < 0 || *value > 255) return fail("Integer {} out of range at index {}", *value, col);
    return static_cast<std::uint8_t>(*value);
}

}  // namespace

Result<std::int64_t> count_photo_colors(LibraryDatabase& db) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, "SELECT COUNT(*) FROM photo_colors");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // COUNT(*) without GROUP BY gives one row even for an empty table, so empty answers 0 and a
    // missing row is an error, not a zero.
    if (!*row) return fail_text("Query returned no rows");
    return stmt->column_int(0);
}

Result<std::int64_t> count_library_photo_colors(LibraryDatabase& db) {
    // A colour row has its photo's id exactly while the photo is in the library (the triggers keep
    // it), so the count reads the colour index alone: 1M photos 0.25 s by path, 0.05 s so.
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, "SELECT COUNT(*) FROM photo_colors WHERE photo_id IS NOT NULL");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail_text("Query returned no rows");
    return stmt->column_int(0);
}

// The left join leaves c.path NULL where no colour row has the photo's path, and the WHERE keeps
// just those. The offset counts among the photos still without a colour, so storing colours
// between two pages shifts what the next offset reaches.
Result<std::vector<std::string>> paths_without_color(LibraryDatabase& db, std::int64_t limit, std::int64_t offset,
                                                     std::span<const std::string> except_under) {
    // A folder's photos are the paths from "folder/" up to, not including, "folder0" ('0'
    // follows '/'): a range of the path index, and no LIKE pattern to escape.
    std::string sql =
        "SELECT p.path FROM photos p LEFT JOIN photo_colors c ON p.path = c.path WHERE c.path IS NULL";
    // ?1 and ?2 are the page, so the first folder takes ?3 and ?4, the second ?5 and ?6. The bind
    // loop below must number them the same way.
    for (std::size_t i = 0; i < except_under.size(); ++i)
        sql += fmt::format(" AND NOT (p.path >= ?{} AND p.path < ?{})", 3 + 2 * i, 4 + 2 * i);
    sql += " ORDER BY p.path LIMIT ?1 OFFSET ?2";
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, sql);
    if (!stmt) return std::unexpected(stmt.error());
    // SQLite reads a negative LIMIT as "no limit": a page must never become the whole library.
    if (auto b = stmt->bind_int(1, std::max<std::int64_t>(limit, 0)); !b) return std::unexpected(b.error());
    if (auto b = stmt->bind_int(2, offset); !b) return std::unexpected(b.error());
    for (std::size_t i = 0; i < except_under.size(); ++i) {
        // Trailing slashes go first, so "/a/b/" and "/a/b" both give the range "/a/b/" up to
        // "/a/b0". A neighbour such as "/a/bc/x.jpg" sorts after that end and stays in the list.
        std::string folder = except_under[i];
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        const int at = static_cast<int>(3 + 2 * i);
        if (auto b = stmt->bind_text(at, folder + "/"); !b) return std::unexpected(b.error());
        if (auto b = stmt->bind_text(at + 1, folder + "0"); !b) return std::unexpected(b.error());
    }
    return stmt->collect_texts();
}

// One statement is run again for each colour inside one transaction. Of a path given twice the
// later colour stands. A skipped item shows in the log alone: the call still succeeds.
Result<void> upsert_photo_colors(LibraryDatabase& db, std::span<const PhotoColor> colors) {
    if (colors.empty()) return {};
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto tx = core::Transaction::begin(*conn);
    if (!tx) return fail("开启主色写入事务失败: {}", tx.error().message);
    {
        auto stmt = core::Statement::prepare(*conn,
                                       "INSERT INTO photo_colors (path, r, g, b) VALUES (?1, ?2, ?3, ?4)\n"
                                       "                     ON CONFLICT(path) DO UPDATE SET r=?2, g=?3, b=?4");
        if (!stmt) return fail("准备主色写入失败: {}", stmt.error().message);
        for (const PhotoColor& c : colors) {
            // SQLite refuses new bindings on a statement that was stepped and not reset, so the
            // reset comes before the binds.
            stmt->reset();
            auto done = stmt->bind_text(1, c.path);
            // Each step runs only if the one before it succeeded: a reset keeps the old bindings,
            // and the insert must not run with a value of the previous item.
            if (done) done = stmt->bind_int(2, c.r);
            if (done) done = stmt->bind_int(3, c.g);
            if (done) done = stmt->bind_int(4, c.b);
            if (done) done = stmt->run();
            if (done) continue;
            // Some errors (disk full, I/O) end the whole transaction: going on would store the
            // rest one statement at a time and then report the batch as lost.
            if (sqlite3_get_autocommit(*conn) != 0)
                return fail("写入主色失败 {}: {}", c.path, done.error().message);
            log::warn(kLog, "[RelationalDb] 写入主色失败 {}: {}", c.path, done.error().message);
        }
    }
    if (auto c = tx->commit(); !c) return fail("提交主色写入失败: {}", c.error().message);
    return {};
}

// The distance is computed for each stored colour, so the whole table is read whatever the limit.
// From (255, 0, 0) a stored (250, 0, 12) is at sqrt(25 + 0 + 144) = 13. Colours at equal distance
// come in no promised order.
Result<std::vector<ColorMatch>> nearest_colors(LibraryDatabase& db, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                               std::int64_t limit) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn,
                                   "SELECT path, r, g, b, sqrt((r - ?1)*(r - ?1) + (g - ?2)*(g - ?2) + "
                                   "(b - ?3)*(b - ?3)) AS dist FROM photo_colors ORDER BY dist ASC LIMIT ?4");
    if (!stmt) return std::unexpected(stmt.error());
    for (auto bound : {stmt->bind_int(1, r), stmt->bind_int(2, g), stmt->bind_int(3, b),
                       stmt->bind_int(4, std::max<std::int64_t>(limit, 0))}) {
        if (!bound) return std::unexpected(bound.error());
    }
    std::vector<ColorMatch> matches;
    auto walked = core::for_each_row(*stmt, [&](const core::Statement& row) -> Result<void> {
        // A row that does not read, or a channel beyond a byte, is returned as an error, not left
        // out of the matches.
        ColorMatch m;
        auto path = row.column_text(0);
        if (!path) return std::unexpected(path.error());
        m.path = std::move(*path);
        auto cr = column_u8(row, 1);
        if (!cr) return std::unexpected(cr.error());
        auto cg = column_u8(row, 2);
        if (!cg) return std::unexpected(cg.error());
        auto cb = column_u8(row, 3);
        if (!cb) return std::unexpected(cb.error());
        auto dist = row.column_real(4);
        if (!dist) return std::unexpected(dist.error());
        m.r = *cr, m.g = *cg, m.b = *cb, m.dist = *dist;
        matches.push_back(std::move(m));
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return matches;
}

}  // namespace qm::db
