/*
 * Reads photo rows for duplicate detection, blur clean-up and smart picks, without changing the
 * table. Each row-returning query locks the connection, prepares and binds its statement, and
 * passes it to read_cleanup_rows, which fills one struct per row through the Columns cursor. The
 * cursor reads by position, so the column order of a SELECT and the read order of its reader must
 * change together. The connection stays held until the result is complete.
 */
#include "db/cleanup_queries.hpp"

#include <algorithm>

#include "core/sqlite/sql_statement.hpp"
#include "db/sql/path_lists.hpp"

namespace qm::db {
namespace {

// Reads texts and numbers of one row into the given fields, columns from 0 in that order.
struct Columns {
    const core::Statement& s;
    // Moves on by one with each read, even a failed one. Swapping two fields of the same type,
    // such as width and height, would raise no error and only exchange their values.
    int next = 0;
    Result<void> text(std::string& out) {
        auto v = s.column_text(next++);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return {};
    }
    Result<void> int32(std::int32_t& out) {
        auto v = s.column_int32(next++);
        if (!v) return std::unexpected(v.error());
        out = *v;
        return {};
    }
    Result<void> low32(std::uint32_t& out) {
        auto v = s.column_int(next++);
        if (!v) return std::unexpected(v.error());
        // The conversion wraps instead of failing: a stored 4294967297 becomes 1, and -1 becomes
        // 4294967295.
        out = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*v));
        return {};
    }
    Result<void> int64(std::int64_t& out) {
        auto v = s.column_int(next++);
        if (!v) return std::unexpected(v.error());
        out = *v;
        return {};
    }
    Result<void> real(double& out) {
        auto v = s.column_real(next++);
        if (!v) return std::unexpected(v.error());
        out = *v;
        return {};
    }
};

// Appends to out without clearing it, which lets the smart-pick query collect several statements
// into one list. A row is added only after its reader succeeds; rows read before a failure remain
// in out, and the callers return the error instead of that partial list.
template <class Row, class Read>
Result<void> read_cleanup_rows(core::Statement& stmt, std::vector<Row>& out, Read read) {
    return core::for_each_row(stmt, [&](const core::Statement& s) -> Result<void> {
        Row row;
        Columns c{s};
        if (auto r = read(c, row); !r) return r;
        out.push_back(std::move(row));
        return {};
    });
}

// Follows the column order of query_blurry_photos. Once a read fails the rest are skipped, so the
// first error is the one returned.
Result<void> read_blurry(Columns& c, BlurryPhotoRow& r) {
    Result<void> ok = c.text(r.path);
    if (ok) ok = c.real(r.blur_score);
    if (ok) ok = c.int32(r.width);
    if (ok) ok = c.int32(r.height);
    if (ok) ok = c.text(r.datetime);
    if (ok) ok = c.int64(r.file_size);
    return ok;
}

// Follows the column order of get_photos_for_smart_pick, where rating stands between height and
// datetime.
Result<void> read_pick(Columns& c, SmartPickRow& r) {
    Result<void> ok = c.text(r.path);
    if (ok) ok = c.real(r.blur_score);
    if (ok) ok = c.int32(r.width);
    if (ok) ok = c.int32(r.height);
    if (ok) ok = c.int32(r.rating);
    if (ok) ok = c.text(r.datetime);
    return ok;
}

}  // namespace

Result<std::vector<DedupCandidate>> get_all_photos_for_dedup(LibraryDatabase& db) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, "SELECT path, content_hash, width, height, datetime FROM photos");
    if (!stmt) return fail("prepare get_all_photos_for_dedup 失败: {}", stmt.error().message);
    // Nothing is bound here, and SQLite would treat a parameter left unbound as NULL without an
    // error, so a statement that declares one is refused.
    if (stmt->parameter_count() != 0)
        return fail("query get_all_photos_for_dedup 失败: {}", "the statement declares parameters");
    std::vector<DedupCandidate> out;
    auto read = read_cleanup_rows(*stmt, out, [](Columns& c, DedupCandidate& r) {
        Result<void> ok = c.text(r.path);
        if (ok) ok = c.text(r.content_hash);
        if (ok) ok = c.low32(r.width);
        if (ok) ok = c.low32(r.height);
        if (ok) ok = c.text(r.datetime);
        return ok;
    });
    if (!read) return std::unexpected(read.error());
    return out;
}

// With a threshold of 100, scores 0 and 99.9 qualify while 100 and -1 do not; the lower bound
// keeps unmeasured photos from leading the list. Equal scores have no fixed order, so the limit
// may cut between them either way.
Result<std::vector<BlurryPhotoRow>> query_blurry_photos(LibraryDatabase& db, double threshold, std::int64_t limit) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn,
                                   "SELECT path, blur_score, width, height, datetime, file_size FROM photos "
                                   "WHERE blur_score >= 0 AND blur_score < ?1 ORDER BY blur_score ASC LIMIT ?2");
    if (!stmt) return std::unexpected(stmt.error());
    auto bound = stmt->bind_real(1, threshold);
    if (bound) bound = stmt->bind_int(2, limit);
    if (!bound) return std::unexpected(bound.error());
    std::vector<BlurryPhotoRow> out;
    if (auto read = read_cleanup_rows(*stmt, out, read_blurry); !read) return std::unexpected(read.error());
    return out;
}

// The set shrinks as photos get scores. With ten unmeasured photos and a page of five, scoring the
// first page leaves five, so offset 5 then finds nothing while offset 0 finds the rest.
Result<std::vector<std::string>> paths_without_blur_score(LibraryDatabase& db, std::int64_t limit, std::int64_t offset) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, "SELECT path FROM photos WHERE blur_score < 0 LIMIT ?1 OFFSET ?2");
    if (!stmt) return std::unexpected(stmt.error());
    auto bound = stmt->bind_int(1, limit);
    if (bound) bound = stmt->bind_int(2, offset);
    if (!bound) return std::unexpected(bound.error());
    std::vector<std::string> out;
    auto read = read_cleanup_rows(*stmt, out, [](Columns& c, std::string& path) { return c.text(path); });
    if (!read) return std::unexpected(read.error());
    return out;
}

// With unmeasured ids 3, 7 and 9 and a limit of 2, after_id 0 gives 3 and 7, and after_id 7 gives
// 9 even if 3 and 7 are still unmeasured. Ordering by id is what makes the last id of a page a
// valid starting point for the next one.
Result<std::vector<UnscoredPhoto>> unscored_photos_after(LibraryDatabase& db, std::int64_t after_id, std::int64_t limit) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(
        *conn, "SELECT id, path FROM photos WHERE blur_score < 0 AND id > ?1 ORDER BY id LIMIT ?2");
    if (!stmt) return std::unexpected(stmt.error());
    auto bound = stmt->bind_int(1, after_id);
    if (bound) bound = stmt->bind_int(2, limit);
    if (!bound) return std::unexpected(bound.error());
    std::vector<UnscoredPhoto> out;
    auto read = read_cleanup_rows(*stmt, out, [](Columns& c, UnscoredPhoto& row) -> Result<void> {
        if (auto r = c.int64(row.id); !r) return r;
        return c.text(row.path);
    });
    if (!read) return std::unexpected(read.error());
    return out;
}

Result<std::int64_t> count_photos_without_blur_score(LibraryDatabase& db) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    // Called on the spot so that the failures of prepare, step and column read share one message
    // prefix below. COUNT(*) gives a row even for an empty table, so the missing-row branch is
    // only a guard.
    auto count = [&]() -> Result<std::int64_t> {
        auto stmt = core::Statement::prepare(*conn, "SELECT COUNT(*) FROM photos WHERE blur_score < 0");
        if (!stmt) return std::unexpected(stmt.error());
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return fail_text("Query returned no rows");
        return stmt->column_int(0);
    }();
    if (!count) return fail("count_photos_without_blur_score 失败: {}", count.error().message);
    return count;
}

// The result does not follow the order of paths, and a path without a photo row is absent, so rows
// are matched to the request by their path and not by position.
Result<std::vector<SmartPickRow>> get_photos_for_smart_pick(LibraryDatabase& db, std::span<const std::string> paths) {
    std::vector<SmartPickRow> out;
    if (paths.empty()) return out;
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    out.reserve(paths.size());
    // The list of placeholders depends on the chunk's length, so each chunk gets its own
    // statement: 1200 paths make chunks of 500, 500 and 200.
    auto done = for_each_path_chunk(paths, [&](std::span<const std::string> chunk, const std::string& list) -> Result<void> {
        auto stmt = core::Statement::prepare(
            *conn,
            fmt::format("SELECT path, blur_score, width, height, rating, datetime FROM photos WHERE path IN ({})", list));
        if (!stmt) return std::unexpected(stmt.error());
        // Checked before binding because a placeholder left over would stay NULL and match no
        // path, silently giving fewer rows.
        if (stmt->parameter_count() != static_cast<int>(chunk.size()))
            return fail("query get_photos_for_smart_pick 失败: {}", "the statement's parameters do not match the paths");
        // SQLite numbers parameters from 1 and the chunk counts from 0, so chunk[0] goes to
        // parameter 1.
        for (std::size_t i = 0; i < chunk.size(); ++i)
            if (auto b = stmt->bind_text(static_cast<int>(i + 1), chunk[i]); !b)
                return fail("query get_photos_for_smart_pick 失败: {}", b.error().message);
        return read_cleanup_rows(*stmt, out, read_pick);
    });
    if (!done) return std::unexpected(done.error());
    return out;
}

}  // namespace qm::db
