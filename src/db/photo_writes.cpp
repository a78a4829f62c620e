/*
 * Writes photo rows and keeps the tables that hang off a photo's path in step when photos leave or
 * their content changes. Batch writes share one shape: return early on empty input, take the
 * connection, open a transaction, run prepared statements over the batch and commit last, so a
 * batch lands whole or is left uncommitted. New and changed photos pass through `upsert_records`;
 * removal is split between the photo row and its derived rows, each in its own transaction. Two
 * reads at the end list the vector row numbers and the photos still without an embedding.
 */
#include "db/photo_writes.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/sqlite/sql_statement.hpp"
#include "db/ocr_rows.hpp"
#include "db/sql/path_lists.hpp"

namespace qm::db {
namespace {

// The numbers 1 to 15 follow the column list of `kInsertPhoto`, so a new column has to be added in
// both places. The embedding values themselves aren't stored here, just the flag that they exist.
Result<void> bind_record(core::Statement& s, const PhotoRecord& r) {
    const PhotoMetadata& m = r.meta;
    // The braced list runs all fifteen binds before the loop looks at the first result; the first
    // failure in column order is the one returned.
    for (auto b : {s.bind_text(1, r.file.image_id), s.bind_text(2, r.file.path), s.bind_real(3, r.file.mtime),
                   s.bind_real(4, r.file.timestamp), s.bind_text(5, m.datetime), s.bind_text(6, m.camera),
                   s.bind_text(7, m.lens), s.bind_text(8, m.gps), s.bind_text(9, m.location),
                   s.bind_text(10, m.location_district), s.bind_int(11, m.width), s.bind_int(12, m.height),
                   s.bind_text(13, r.file.content_hash), s.bind_int(14, r.has_embedding ? 1 : 0),
                   s.bind_int(15, r.file.file_size)}) {
        if (!b) return b;
    }
    return {};
}

// The shared body of the (path, value) batch updates.
template <class Value, class Bind>
Result<void> update_pairs(LibraryDatabase& db, std::span<const std::pair<std::string, Value>> pairs, std::string_view sql,
                          std::string_view name, Bind bind_value) {
    // An empty batch succeeds without waiting for the connection.
    if (pairs.empty()) return {};
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    // One transaction for all pairs: a failure at the last pair returns before the commit, and the
    // earlier ones aren't committed either.
    auto tx = core::Transaction::begin(*conn);
    if (!tx) return fail("begin tx 失败: {}", tx.error().message);
    auto stmt = core::Statement::prepare(*conn, sql);
    if (!stmt) return fail("prepare {} 失败: {}", name, stmt.error().message);
    for (const auto& [path, value] : pairs) {
        stmt->reset();
        // The SQL handed in must use ?1 for the value and ?2 for the path; `bind_value` fills the
        // first and the line below the second.
        auto done = bind_value(*stmt, value);
        if (done) done = stmt->bind_text(2, path);
        if (done) done = stmt->run();
        if (!done) return fail("exec {} 失败: {}", name, done.error().message);
    }
    if (auto c = tx->commit(); !c) return fail("commit 失败: {}", c.error().message);
    return {};
}

}  // namespace

namespace {

// Numbered parameters let the conflict clause appended later use the same bound values again.
// Columns missing from the list, such as vec_row and blur_score, get their table defaults on a new
// row.
constexpr std::string_view kInsertPhoto =
    "INSERT INTO photos (image_id, path, mtime, timestamp, datetime, camera, lens, gps, location, "
    "location_district, width, height, content_hash, has_embedding, file_size)\n"
    "                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)\n";

// The upsert of every record on a connection whose transaction the caller holds.
Result<void> upsert_records(sqlite3* conn, std::span<const PhotoRecord> records, bool keep_existing = false) {
    // DO UPDATE changes the existing row in place, where INSERT OR REPLACE would delete it and
    // make another. The row so keeps its id and the columns not listed, among them vec_row, rating
    // and blur_score. The path needs no assignment, as it's what matched. Either clause covers a
    // clash on the path alone; a clash on another unique column would still be an error.
    auto stmt = core::Statement::prepare(
        conn,
        keep_existing ? std::string(kInsertPhoto) + "                 ON CONFLICT(path) DO NOTHING"
                      : std::string(kInsertPhoto) +
        "                 ON CONFLICT(path) DO UPDATE SET\n"
        "                    image_id=?1, mtime=?3, timestamp=?4, datetime=?5, camera=?6, lens=?7,\n"
        "                    gps=?8, location=?9, location_district=?10, width=?11, height=?12,\n"
        "                    content_hash=?13, has_embedding=?14, file_size=?15");
    if (!stmt) return fail(stmt.error().code, "upsert_photos_batch 预编译失败: {}", stmt.error().message);
    for (const PhotoRecord& r : records) {
        stmt->reset();
        auto done = bind_record(*stmt, r);
        if (done) done = stmt->run();
        // The original error code is passed on, so a caller can still act on it, and the path
        // tells which record stopped the batch.
        if (!done) return fail(done.error().code, "upsert_photos_batch 失败 ({}): {}", r.file.path, done.error().message);
    }
    return {};
}

}  // namespace

// Without vector rows the second step is skipped, so a photo already stored keeps the vec_row it
// had.
Result<void> upsert_photos_batch(LibraryDatabase& db, std::span<const PhotoRecord> records) {
    return write_photos_with_rows(db, records, {});
}

// A path that already has a row keeps all its values, even when the record differs. If a batch
// names a new path twice, the first record stays, whereas in `upsert_photos_batch` the last one
// wins.
Result<void> insert_missing_photos(LibraryDatabase& db, std::span<const PhotoRecord> records) {
    if (records.empty()) return {};
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto tx = core::Transaction::begin(*conn);
    if (!tx) return fail(tx.error().code, "upsert_photos_batch 事务开启失败: {}", tx.error().message);
    if (auto inserted = upsert_records(*conn, records, true); !inserted) return inserted;
    if (auto c = tx->commit(); !c) return fail(c.error().code, "upsert_photos_batch 提交失败: {}", c.error().message);
    return {};
}

// Stores the photos and their vector row numbers in one transaction, so a reader can't see a new
// photo row before its number is set. The records lead: with none given the call returns at once
// and `vec_rows` isn't looked at.
Result<void> write_photos_with_rows(LibraryDatabase& db, std::span<const PhotoRecord> records,
                                    std::span<const PathRow> vec_rows) {
    if (records.empty()) return {};
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto tx = core::Transaction::begin(*conn);
    if (!tx) return fail(tx.error().code, "upsert_photos_batch 事务开启失败: {}", tx.error().message);
    if (auto upserted = upsert_records(*conn, records); !upserted) return upserted;
    if (!vec_rows.empty()) {
        // Runs after the upsert because it's a plain UPDATE: a photo new in this batch has a row
        // to change only by then. A path without a photo row matches nothing and isn't reported.
        auto stmt = core::Statement::prepare(*conn, "UPDATE photos SET vec_row = ?2 WHERE path = ?1");
        if (!stmt) return fail(stmt.error().code, "写入向量行号预编译失败: {}", stmt.error().message);
        for (const PathRow& r : vec_rows) {
            stmt->reset();
            auto done = stmt->bind_text(1, r.path);
            if (done) done = stmt->bind_int(2, static_cast<std::int64_t>(r.row));
            if (done) done = stmt->run();
            if (!done) return fail(done.error().code, "写入向量行号失败 ({}): {}", r.path, done.error().message);
        }
    }
    if (auto c = tx->commit(); !c) return fail(c.error().code, "upsert_photos_batch 提交失败: {}", c.error().message);
    return {};
}

// Removes the photo rows and no others; favourites, tags, album entries and the like are the work
// of `delete_photo_derived_rows`. The returned number is that of rows deleted, so paths the
// library doesn't hold don't add to it.
Result<std::uint64_t> delete_photos_by_paths(LibraryDatabase& db, std::span<const std::string> paths) {
    if (paths.empty()) return 0;
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto tx = core::Transaction::begin(*conn);
    if (!tx) return fail("delete_photos_by_paths 事务开启失败: {}", tx.error().message);
    auto deleted = delete_rows_by_paths(*conn, "photos", paths);
    if (!deleted) return fail("delete_photos_by_paths 失败: {}", deleted.error().message);
    if (auto c = tx->commit(); !c) return fail("delete_photos_by_paths 提交失败: {}", c.error().message);
    return *deleted;
}

// Clears what other tables keep for these paths and repairs the covers that pointed at them. The
// photos table itself isn't touched.
Result<void> delete_photo_derived_rows(LibraryDatabase& db, std::span<const std::string> paths) {
    if (paths.empty()) return {};
    // Table names come only from this list; paths are always bound.
    static constexpr std::array<std::string_view, 7> kTables{"favorites",    "rotations",   "album_photos",   "tags",
                                                             "photo_colors", "photo_texts", "photo_texts_fts"};
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto tx = core::Transaction::begin(*conn, "BEGIN");
    if (!tx) return fail("BEGIN 失败: {}", tx.error().message);
    // The paths go in chunks because SQLite limits the bound parameters of one statement; `list`
    // is the placeholder text for the chunk and goes into the SQL, while the paths themselves are
    // bound. The transaction spans all chunks, so a failure in a later one keeps the earlier ones
    // from being committed.
    auto done = for_each_path_chunk(paths, [&](std::span<const std::string> chunk, const std::string& list) -> Result<void> {
        auto run = [&](const std::string& sql) { return run_for_chunk(*conn, sql, chunk); };
        // All tables must be done before the cover update below, which picks from album_photos.
        // With entries a, b, c in that order, cover a, and a and b in this chunk, c is the one
        // left and becomes the cover; run earlier, the update could pick a again. An album left
        // without entries gets ''.
        for (std::string_view table : kTables) {
            // The text index goes through `text_index_delete_sql` and not the general form. The
            // same chunk is bound to either, so both must take one parameter for each path.
            const std::string sql = table == "photo_texts_fts"
                                        ? text_index_delete_sql(list)
                                        : fmt::format("DELETE FROM {} WHERE path IN ({})", table, list);
            if (auto ran = run(sql); !ran)
                return fail("delete_photo_derived_rows({}) 失败: {}", table, ran.error().message);
        }
        // A cover that left gives way to the album's first photo left, as the window does; a
        // later chunk moves it on again when that photo goes too.
        if (auto ran = run("UPDATE albums SET cover = COALESCE((SELECT path FROM album_photos WHERE album_id = "
                           "albums.id ORDER BY idx, path LIMIT 1), '') WHERE cover IN (" + list + ")");
            !ran)
            return fail("delete_photo_derived_rows(albums) 失败: {}", ran.error().message);
        // A smart album takes its cover once, from its first page while the cover is empty: an
        // emptied one is set afresh the next time the album is opened.
        if (auto ran = run("UPDATE smart_albums SET cover = '' WHERE cover IN (" + list + ")"); !ran)
            return fail("delete_photo_derived_rows(smart_albums) 失败: {}", ran.error().message);
        return {};
    });
    // An error inside a chunk leaves here, ahead of the commit.
    if (!done) return std::unexpected(done.error());
    if (auto c = tx->commit(); !c) return fail("COMMIT 失败: {}", c.error().message);
    return {};
}

// Drops what was derived from a photo's picture content (colours, recognised text with its index,
// blur score) while the photo row stays. Favourites, rotations, tags and albums are left alone,
// which is the difference from `delete_photo_derived_rows`.
Result<void> forget_photo_content_rows(LibraryDatabase& db, std::span<const std::string> paths) {
    if (paths.empty()) return {};
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto tx = core::Transaction::begin(*conn, "BEGIN");
    if (!tx) return fail("BEGIN 失败: {}", tx.error().message);
    auto done = for_each_path_chunk(paths, [&](std::span<const std::string> chunk, const std::string& list) -> Result<void> {
        // Four statements over the same placeholder list, so the same chunk is bound to each. The
        // text rows and their index entries have to go together, or a search could still match
        // text that is no longer stored.
        for (const std::string& sql : {fmt::format("DELETE FROM photo_colors WHERE path IN ({})", list),
                                       fmt::format("DELETE FROM photo_texts WHERE path IN ({})", list),
                                       text_index_delete_sql(list),
                                       fmt::format("UPDATE photos SET blur_score = -1 WHERE path IN ({})", list)}) {
            if (auto ran = run_for_chunk(*conn, sql, chunk); !ran)
                return fail("forget_photo_content_rows 失败: {}", ran.error().message);
        }
        return {};
    });
    if (!done) return std::unexpected(done.error());
    if (auto c = tx->commit(); !c) return fail("COMMIT 失败: {}", c.error().message);
    return {};
}

Result<void> update_file_sizes_batch(LibraryDatabase& db, std::span<const std::pair<std::string, std::int64_t>> sizes) {
    // The file_size = 0 condition makes this a fill-in: a row at 0 takes the new size, a row
    // already at 5000 keeps 5000. A path that is unknown or already has a size is passed over
    // without an error.
    return update_pairs<std::int64_t>(db, sizes, "UPDATE photos SET file_size = ?1 WHERE path = ?2 AND file_size = 0",
                                      "update_file_sizes_batch",
                                      [](core::Statement& s, std::int64_t v) { return s.bind_int(1, v); });
}

// Stores the scores and answers the paths that had no photo row, in the given order. It has its
// own loop instead of `update_pairs` because it must look at the change count after each
// statement.
Result<std::vector<std::string>> update_blur_scores_batch(LibraryDatabase& db,
                                                          std::span<const std::pair<std::string, double>> scores) {
    std::vector<std::string> without_row;
    if (scores.empty()) return without_row;
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto tx = core::Transaction::begin(*conn);
    if (!tx) return fail("begin tx 失败: {}", tx.error().message);
    auto stmt = core::Statement::prepare(*conn, "UPDATE photos SET blur_score = ?1 WHERE path = ?2");
    if (!stmt) return fail("prepare update_blur_scores_batch 失败: {}", stmt.error().message);
    for (const auto& [path, score] : scores) {
        stmt->reset();
        auto done = stmt->bind_real(1, score);
        if (done) done = stmt->bind_text(2, path);
        if (done) done = stmt->run();
        if (!done) return fail("exec update_blur_scores_batch 失败: {}", done.error().message);
        // SQLite counts rows matched by the WHERE even when the new value equals the old, so 0
        // means that the path has no row. The count belongs to the last write on the connection
        // and has to be read before the next one runs.
        if (core::changes(*conn) == 0) without_row.push_back(path);
    }
    if (auto c = tx->commit(); !c) return fail("commit 失败: {}", c.error().message);
    return without_row;
}

// Answers whether a row was really changed: false covers both an unknown path and a photo that
// already holds these two texts. A single UPDATE is atomic by itself, so no transaction is opened.
Result<bool> update_location_fields(LibraryDatabase& db, std::string_view path, std::string_view location,
                                    std::string_view location_district) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    // The steps sit in a lambda so that an error from any of them gets the function's name in one
    // place below.
    auto run = [&]() -> Result<bool> {
        // The comparison in the WHERE turns a repeated write into no change: storing 'X', 'Y' over
        // 'X', 'Y' matches no row, while 'X', 'Z' matches through the district.
        auto stmt = core::Statement::prepare(*conn,
                                       "UPDATE photos SET location = ?1, location_district = ?2 WHERE path = ?3 AND "
                                       "(location <> ?1 OR location_district <> ?2)");
        if (!stmt) return std::unexpected(stmt.error());
        if (auto b = stmt->bind_text(1, location); !b) return std::unexpected(b.error());
        if (auto b = stmt->bind_text(2, location_district); !b) return std::unexpected(b.error());
        if (auto b = stmt->bind_text(3, path); !b) return std::unexpected(b.error());
        if (auto r = stmt->run(); !r) return std::unexpected(r.error());
        return core::changes(*conn) > 0;
    };
    auto changed = run();
    if (!changed) return fail("update_location_fields 失败: {}", changed.error().message);
    return *changed;
}

// Lists each photo's path, vector row number and embedding flag, ordered by vec_row.
Result<std::vector<VecRowEntry>> load_vec_rows(LibraryDatabase& db) {
    auto conn = db.lock_scanner();  // a pass over every photo: never in front of the window's reads
    if (!conn) return std::unexpected(conn.error());
    std::vector<VecRowEntry> out;
    {
        // The count serves just to reserve space; a count that's off costs a reallocation and not
        // a wrong result. The inner scope ends this statement before the main one starts.
        auto count = core::Statement::prepare(*conn, "SELECT COUNT(*) FROM photos");
        if (!count) return std::unexpected(count.error());
        auto more = count->step();
        if (!more) return std::unexpected(more.error());
        auto rows = *more ? count->column_int(0) : std::int64_t{0};
        if (!rows) return std::unexpected(rows.error());
        // Clamped at 0 because a negative number cast to size_t would ask for an enormous
        // reservation.
        out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(*rows, 0)));
    }
    // The rows in id order, then ordered by vec_row here: the order of the vec_row index (ties
    // by id), without a lookup into the table for every row of it.
    auto stmt = core::Statement::prepare(*conn, "SELECT path, vec_row, has_embedding FROM photos ORDER BY id");
    if (!stmt) return std::unexpected(stmt.error());
    auto walked = core::for_each_row(*stmt, [&](const core::Statement& s) -> Result<void> {
        auto path = s.column_text(0);
        if (!path) return std::unexpected(path.error());
        auto row = s.column_int(1);
        if (!row) return std::unexpected(row.error());
        auto has = s.column_int(2);
        if (!has) return std::unexpected(has.error());
        out.push_back({std::move(*path), *row, *has != 0});
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    // Compares vec_row alone, so the id order of the query has to survive the sort, which is why
    // it's a stable one. Ids 1, 2, 3 with vec_row 5, 2, 2 come out as 2, 3, 1.
    const auto by_row = [](const VecRowEntry& a, const VecRowEntry& b) { return a.vec_row < b.vec_row; };
    // The check costs one pass and spares the sort, with its extra buffer, when the rows are
    // already in order.
    if (!std::is_sorted(out.begin(), out.end(), by_row)) std::stable_sort(out.begin(), out.end(), by_row);
    return out;
}

// Picks the rows whose flag `bind_record` stored as 0, latest capture time first by text order, so
// undated photos come last. Photos with the same datetime have no fixed order among themselves.
Result<std::vector<std::string>> paths_pending_embedding(LibraryDatabase& db) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, "SELECT path FROM photos WHERE has_embedding = 0 ORDER BY datetime DESC");
    if (!stmt) return std::unexpected(stmt.error());
    return stmt->collect_texts();
}

}  // namespace qm::db
