/*
 * Keeps recognised lines in photo_texts and, for each photo, their joined tokens in
 * photo_texts_fts. The per-photo writers share TextWriter, which deletes a photo's rows from both
 * tables before inserting new ones; an empty list therefore serves as removal. They take the
 * connection, begin a transaction, prepare the statements, write and commit last, so an error on
 * the way returns before anything is committed. The readers prepare a statement under the same
 * lock and pass on the first error they meet. The passes through the library go by path order,
 * with the last path seen as the next starting point.
 */
#include "db/ocr_rows.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <sqlite3.h>

#include "db/fts_tokens.hpp"
#include "core/sqlite/sql_statement.hpp"
#include "db/sql/path_lists.hpp"

namespace qm::db {
namespace {

// The full-text module reads path, an unindexed column, by a walk over every row: a comparison on
// it in the WHERE clause is a scan of the whole index. The module stores each row's columns in its
// own ordinary table (photo_texts_fts_content: id is the row's rowid, c0 its path), which the
// schema indexes on c0; SQLite keeps that index in step with every write the module makes.
constexpr std::string_view kDeleteIndexByPath =
    "DELETE FROM photo_texts_fts WHERE rowid IN (SELECT id FROM photo_texts_fts_content WHERE c0 IN (";

// Whether a path has a photos row, asked once per photo of a write.
struct LibraryPathTest {
    core::Statement stmt;

    static Result<LibraryPathTest> prepare(sqlite3* db) {
        auto s = core::Statement::prepare(db, "SELECT 1 FROM photos WHERE path = ?1");
        if (!s) return std::unexpected(s.error());
        return LibraryPathTest{std::move(*s)};
    }
    // The statement is used again for each path. SQLite refuses a bind on a statement that has
    // been stepped and not reset, so the reset comes first. The step's result is the answer: a row
    // means that the path is in photos.
    Result<bool> holds(std::string_view path) {
        stmt.reset();
        if (auto b = stmt.bind_text(1, path); !b) return std::unexpected(b.error());
        return stmt.step();
    }
};

// The four statements of one photo's rewrite, prepared once per call.
struct TextWriter {
    core::Statement delete_texts;
    core::Statement delete_index;
    core::Statement insert_text;
    core::Statement insert_index;

    // prefixed: a statement that cannot be prepared fails with the text of its step, as if it
    // had been prepared when it ran (the one-photo writer); otherwise with the bare database text.
    static Result<TextWriter> prepare(sqlite3* db, bool prefixed) {
        TextWriter w;
        struct Planned {
            // A pointer to member lets one loop prepare each statement and store it in its own
            // field.
            core::Statement TextWriter::*slot;
            std::string_view sql;
            std::string_view step;
        };
        // Static because the table below is static too and holds only a view of this string; a
        // local string would leave that view dangling after the first call.
        static const std::string delete_index_sql = text_index_delete_sql("?1");
        static const Planned kPlanned[] = {
            {&TextWriter::delete_texts, "DELETE FROM photo_texts WHERE path = ?1", "清理旧 OCR 文字失败"},
            {&TextWriter::delete_index, delete_index_sql, "清理旧 OCR 索引失败"},
            {&TextWriter::insert_text, "INSERT OR IGNORE INTO photo_texts (path, text, confidence) VALUES (?1, ?2, ?3)",
             "插入 OCR 文字失败"},
            {&TextWriter::insert_index, "INSERT INTO photo_texts_fts (path, content) VALUES (?1, ?2)",
             "插入 OCR 索引失败"},
        };
        for (const Planned& p : kPlanned) {
            auto s = core::Statement::prepare(db, p.sql);
            if (!s) return prefixed ? fail("{}: {}", p.step, s.error().message) : std::unexpected(s.error());
            w.*p.slot = std::move(*s);
        }
        return w;
    }

    // Gives whether the photo had lines before.
    Result<bool> write(sqlite3* db, std::string_view path, std::span<const TextLine> lines) {
        // Both deletes take the path as their only parameter, so one helper resets, binds and runs
        // either of them.
        auto by_path = [&](core::Statement& s) -> Result<void> {
            s.reset();
            if (auto b = s.bind_text(1, path); !b) return b;
            return s.run();
        };
        if (auto d = by_path(delete_texts); !d) return fail("清理旧 OCR 文字失败: {}", d.error().message);
        // Read before the index delete runs, since the change count covers only the latest
        // statement. Here it is the number of old lines, so anything above 0 means that the photo
        // had text.
        const bool had_lines = core::changes(db) > 0;
        if (auto d = by_path(delete_index); !d) return fail("清理旧 OCR 索引失败: {}", d.error().message);
        // Lines are joined with a space so that no token spans two lines.
        std::string joined;
        for (const TextLine& line : lines) {
            // One prepared statement serves all lines; it has to be reset before the next line's
            // values can be bound.
            insert_text.reset();
            // SQLite stores a NaN as NULL, which the NOT NULL column would refuse, failing the batch.
            const double confidence = std::isnan(line.confidence) ? 0.0 : static_cast<double>(line.confidence);
            // Each later step runs only while `done` holds a success, so the first error is the
            // one reported below.
            auto done = insert_text.bind_text(1, path);
            if (done) done = insert_text.bind_text(2, line.text);
            if (done) done = insert_text.bind_real(3, confidence);
            if (done) done = insert_text.run();
            if (!done) return fail("插入 OCR 文字失败: {}", done.error().message);
            // A line under the floor is kept for the viewer but gives the index no word.
            if (!line.text.empty() && ocr_line_searchable(static_cast<float>(confidence))) {
                joined += line.text;
                joined.push_back(' ');
            }
        }
        const std::string content = fts_tokens(joined);
        // No index row is written when nothing gives a token, as with an empty list, blank lines
        // or weak lines only. The old index row is already gone by now, so the photo cannot be
        // found by its former text.
        if (content.empty()) return had_lines;
        insert_index.reset();
        auto done = insert_index.bind_text(1, path);
        if (done) done = insert_index.bind_text(2, content);
        if (done) done = insert_index.run();
        if (!done) return fail("插入 OCR 索引失败: {}", done.error().message);
        return had_lines;
    }
};

// DISTINCT because a photo has one row per line: three lines of one photo count as 1. An aggregate
// without GROUP BY gives a row even for an empty table, so an empty table counts as 0 and does not
// reach the "no rows" error.
Result<std::int64_t> count_text_photos(sqlite3* db) {
    auto stmt = core::Statement::prepare(db, "SELECT COUNT(DISTINCT path) FROM photo_texts");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail_text("Query returned no rows");
    return stmt->column_int(0);
}

}  // namespace

std::string text_index_delete_sql(std::string_view placeholders) {
    std::string sql(kDeleteIndexByPath);
    sql += placeholders;
    // Closes the inner list and the subquery: "?,?" ends the statement with "WHERE c0 IN (?,?))".
    sql += "))";
    return sql;
}

Result<void> replace_photo_texts(LibraryDatabase& db, std::string_view path, std::span<const TextLine> lines) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto tx = core::Transaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error());
    // Prepared with step texts, so a failure to prepare reads the same to the caller as a failure
    // to run that step.
    auto writer = TextWriter::prepare(*conn, true);
    if (!writer) return std::unexpected(writer.error());
    if (auto w = writer->write(*conn, path, lines); !w) return std::unexpected(w.error());
    return tx->commit();
}

Result<TextBatchWrite> replace_photo_texts_batch(LibraryDatabase& db, std::span<const PhotoTexts> photos) {
    if (photos.empty()) return TextBatchWrite{};
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    TextBatchWrite outcome;
    // Taken under the lock and before the first write. A caller whose remembered stamp equals this
    // one knows that nothing was written since, and can add the batch's change to its own count.
    outcome.stamp_before = sqlite3_total_changes64(*conn);
    auto tx = core::Transaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error());
    auto writer = TextWriter::prepare(*conn, false);
    if (!writer) return std::unexpected(writer.error());
    auto in_library = LibraryPathTest::prepare(*conn);
    if (!in_library) return std::unexpected(in_library.error());
    // The photos row is looked up only for the count: text of a path outside the library is
    // written all the same.
    for (const auto& [path, lines] : photos) {
        auto found = in_library->holds(path);
        if (!found) return std::unexpected(found.error());
        auto had_lines = writer->write(*conn, path, lines);
        if (!had_lines) return std::unexpected(had_lines.error());
        // New text for a photo without any gives 1 - 0 = +1, a rewrite 1 - 1 = 0, and an emptied
        // photo 0 - 1 = -1. A path listed twice stays right, because its second write finds the
        // rows of the first: +1, then 0.
        if (*found) outcome.library_photos_with_text += int{!lines.empty()} - int{*had_lines};
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    // The lock is still held, so the distance between the two stamps comes from this batch alone.
    outcome.stamp_after = sqlite3_total_changes64(*conn);
    return outcome;
}

// SQLite counts these changes from the opening of the connection, so stamps are comparable only
// while the same connection stays open.
Result<std::int64_t> library_write_stamp(LibraryDatabase& db) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    return sqlite3_total_changes64(*conn);
}

Result<std::int64_t> clear_ocr_texts(LibraryDatabase& db) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    // Counted before the deletes, while there is still something to count. An error here becomes 0
    // and does not stop the clearing.
    const std::int64_t had = count_text_photos(*conn).value_or(0);
    // One transaction: a failure of the second delete must not leave index rows for texts
    // that are gone (the open only refills an empty index).
    auto tx = core::Transaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error());
    if (auto d = core::exec_batch(*conn, "DELETE FROM photo_texts"); !d) return fail("清空 OCR 文字失败: {}", d.error().message);
    if (auto d = core::exec_batch(*conn, "DELETE FROM photo_texts_fts"); !d)
        return fail("清空 OCR 索引失败: {}", d.error().message);
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return had;
}

Result<std::int64_t> count_ocr_photos(LibraryDatabase& db) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    return count_text_photos(*conn);
}

// Counts from the photos side. With photos a and b and text stored for a and c this gives 1, where
// count_ocr_photos gives 2.
Result<std::int64_t> count_library_ocr_photos(LibraryDatabase& db) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(
        *conn, "SELECT COUNT(*) FROM photos p WHERE EXISTS (SELECT 1 FROM photo_texts t WHERE t.path = p.path)");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail_text("Query returned no rows");
    return stmt->column_int(0);
}

Result<std::unordered_map<std::string, std::vector<std::string>>> get_all_ocr_texts(LibraryDatabase& db) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    // A photo whose lines are all empty or under the floor has no entry in the map. The query
    // orders by path only, so it promises no order among the texts of one photo.
    auto stmt = core::Statement::prepare(
        *conn, "SELECT path, text FROM photo_texts WHERE text <> ''" QM_OCR_CONFIDENT("confidence")
               QM_OCR_IN_LIBRARY("photo_texts.path") " ORDER BY path");
    if (!stmt) return std::unexpected(stmt.error());
    std::unordered_map<std::string, std::vector<std::string>> texts;
    auto walked = core::for_each_row(*stmt, [&](const core::Statement& row) -> Result<void> {
        auto path = row.column_text(0);
        if (!path) return std::unexpected(path.error());
        auto text = row.column_text(1);
        if (!text) return std::unexpected(text.error());
        texts[std::move(*path)].push_back(std::move(*text));
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return texts;
}

// Works in two steps: it reads the page and collects the orphans, then deletes them once the walk
// is over, so no row is removed while the page is still being read. With text for a, b and c and a
// limit of 2, the first call gives last = b and paths = 2; the next, after b, gives c and paths =
// 1, which ends the pass.
Result<OrphanTextPage> forget_orphan_texts_page(LibraryDatabase& db, std::string_view after, std::int64_t limit,
                                                const std::function<bool(std::string_view path)>& keep) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    // The primary key's order: a page reads its own paths' rows and no others.
    auto page = core::Statement::prepare(
        *conn, "SELECT t.path, EXISTS (SELECT 1 FROM photos WHERE photos.path = t.path) FROM (SELECT DISTINCT path "
               "FROM photo_texts WHERE path > ?1 ORDER BY path LIMIT ?2) t");
    if (!page) return std::unexpected(page.error());
    if (auto b = page->bind_text(1, after); !b) return std::unexpected(b.error());
    if (auto b = page->bind_int(2, std::max<std::int64_t>(limit, 0)); !b) return std::unexpected(b.error());
    OrphanTextPage outcome;
    std::vector<std::string> orphans;
    auto walked = core::for_each_row(*page, [&](const core::Statement& row) -> Result<void> {
        auto path = row.column_text(0);
        if (!path) return std::unexpected(path.error());
        auto in_library = row.column_int(1);
        if (!in_library) return std::unexpected(in_library.error());
        // `keep` is asked only about paths without a photos row, and may be an empty function,
        // which claims nothing. It runs while the connection is held, so it should be quick and
        // must not wait for another user of the library.
        if (*in_library == 0 && !(keep && keep(*path))) orphans.push_back(*path);
        // Moved only after the test above has used the path. Claimed and library paths advance
        // `last` too; otherwise the next page would begin with them again.
        outcome.last = std::move(*path);
        ++outcome.paths;
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    // A page without orphans ends here and opens no write transaction.
    if (orphans.empty()) return outcome;
    auto tx = core::Transaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error());
    auto writer = TextWriter::prepare(*conn, false);
    if (!writer) return std::unexpected(writer.error());
    auto in_library = LibraryPathTest::prepare(*conn);
    if (!in_library) return std::unexpected(in_library.error());
    for (const std::string& path : orphans) {
        auto found = in_library->holds(path);
        if (!found) return std::unexpected(found.error());
        // A path that has a photos row by now keeps its text and is not counted as forgotten.
        if (*found) continue;
        // The empty list makes this just the two deletes, one for each table.
        if (auto w = writer->write(*conn, path, {}); !w) return std::unexpected(w.error());
        ++outcome.forgotten;
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return outcome;
}

// A photo with text is joined to its rows and dropped by the NULL test; one without text gives a
// single row, so no path comes twice. Offsets count within the current list: photos given text
// between two calls leave it and move the later ones forward. paths_without_ocr_after has no such
// shift.
Result<std::vector<std::string>> paths_without_ocr(LibraryDatabase& db, std::int64_t limit, std::int64_t offset) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn,
                                   "SELECT p.path FROM photos p LEFT JOIN photo_texts t ON p.path = t.path "
                                   "WHERE t.path IS NULL ORDER BY p.path LIMIT ?1 OFFSET ?2");
    if (!stmt) return std::unexpected(stmt.error());
    // SQLite reads a negative LIMIT as "no limit": a page must never become the whole library.
    if (auto b = stmt->bind_int(1, std::max<std::int64_t>(limit, 0)); !b) return std::unexpected(b.error());
    // Needs no clamp, as SQLite takes a negative OFFSET as 0.
    if (auto b = stmt->bind_int(2, offset); !b) return std::unexpected(b.error());
    return stmt->collect_texts();
}

// To continue, pass the last path returned as the next `after`. An empty `after` starts at the
// beginning, since every non-empty path sorts behind the empty string.
Result<std::vector<std::string>> paths_without_ocr_after(LibraryDatabase& db, std::string_view after,
                                                          std::int64_t limit) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    // A range of the path index: the photos before `after` (a run's own, mostly with text by
    // now) are never read again.
    auto stmt = core::Statement::prepare(*conn,
                                         "SELECT p.path FROM photos p WHERE p.path > ?1 AND NOT EXISTS "
                                         "(SELECT 1 FROM photo_texts t WHERE t.path = p.path) ORDER BY p.path LIMIT ?2");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_text(1, after); !b) return std::unexpected(b.error());
    if (auto b = stmt->bind_int(2, std::max<std::int64_t>(limit, 0)); !b) return std::unexpected(b.error());
    return stmt->collect_texts();
}

Result<std::unordered_map<std::string, std::vector<TextLine>>> get_texts_for_paths(LibraryDatabase& db,
                                                                                   std::span<const std::string> paths) {
    std::unordered_map<std::string, std::vector<TextLine>> lines;
    if (paths.empty()) return lines;
    // A path given twice in different chunks would otherwise get its lines twice.
    std::vector<std::string_view> unique;
    // Only views are kept, in the order of first appearance. They point into the caller's strings,
    // which must stay unchanged until the call returns.
    unique.reserve(paths.size());
    {
        std::unordered_set<std::string_view> seen;
        for (const auto& p : paths)
            if (seen.insert(p).second) unique.push_back(p);
    }
    // Held across all chunks, so the parts of the answer describe the same table contents.
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    lines.reserve(unique.size());
    const std::span<const std::string_view> listed(unique);
    // SQLite limits the parameters of one statement, so a long list is read in chunks. `list`
    // supplies the placeholders and the paths are bound to them, never written into the SQL;
    // parameters count from 1, hence i + 1.
    auto done = for_each_path_chunk(listed, [&](std::span<const std::string_view> chunk, const std::string& list) -> Result<void> {
        auto stmt = core::Statement::prepare(
            *conn, fmt::format("SELECT path, text, confidence FROM photo_texts WHERE path IN ({})", list));
        if (!stmt) return std::unexpected(stmt.error());
        for (std::size_t i = 0; i < chunk.size(); ++i)
            if (auto b = stmt->bind_text(static_cast<int>(i + 1), chunk[i]); !b) return b;
        return core::for_each_row(*stmt, [&](const core::Statement& row) -> Result<void> {
            auto path = row.column_text(0);
            if (!path) return std::unexpected(path.error());
            auto text = row.column_text(1);
            if (!text) return std::unexpected(text.error());
            auto confidence = row.column_real(2);
            if (!confidence) return std::unexpected(confidence.error());
            // The entry is created by a path's first row. The query sets no order, so a caller
            // that needs the stored order of lines should use get_photo_text_lines, which sorts by
            // rowid.
            lines[std::move(*path)].push_back(TextLine{std::move(*text), static_cast<float>(*confidence)});
            return {};
        });
    });
    if (!done) return std::unexpected(done.error());
    return lines;
}

}  // namespace qm::db
