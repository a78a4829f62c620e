/*
 * Turns a caller's condition and its values into a checked, bound statement, then reads a count or
 * a list of texts from it. Both readers lock a connection first and hand it to the shared
 * preparation step, so an unfit statement is refused before it is stepped. Failures travel back as
 * error values.
 */
#include "db/sql/sql_query.hpp"

namespace qm::db {

Result<core::Statement> prepare_read_query(const LibraryDatabase::Connection& conn, const SqlCondition& sql,
                                           std::span<const core::SqlValue> values) {
    auto stmt = conn.prepare_cached(sql.text());  // refuses a second statement in the text
    if (!stmt) return std::unexpected(stmt.error());
    // BEGIN, ATTACH and the like count as read-only but yield no rows.
    if (!stmt->read_only() || stmt->column_count() == 0) return fail_text("只允许只读查询语句");
    // SQLite treats a parameter that was never bound as NULL, so a short list could quietly match
    // the wrong rows: two "?" with one value stop here.
    if (stmt->parameter_count() != static_cast<int>(values.size()))
        return fail("Wrong number of parameters passed to query. Got {}, needed {}", values.size(),
                    stmt->parameter_count());
    // SQLite numbers parameters from 1, so values[0] goes to index 1.
    int index = 1;
    for (const core::SqlValue& v : values)
        if (auto b = stmt->bind_value(index++, v); !b) return std::unexpected(b.error());
    return stmt;
}

Result<std::int64_t> count_by_sql(LibraryDatabase& db, const SqlCondition& sql, std::span<const core::SqlValue> values) {
    auto conn = db.lock_reader();  // the smart albums' counts: never behind a batch's write
    if (!conn) return std::unexpected(conn.error());
    auto stmt = prepare_read_query(*conn, sql, values);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // A COUNT yields a row even when nothing matches; a plain SELECT without matches ends here as
    // an error, not as 0.
    if (!*row) return fail_text("Query returned no rows");
    return stmt->column_int(0);
}

Result<std::vector<std::string>> query_paths_by_sql(LibraryDatabase& db, const SqlCondition& sql,
                                                    std::span<const core::SqlValue> values) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = prepare_read_query(*conn, sql, values);
    if (!stmt) return std::unexpected(stmt.error());
    return stmt->collect_texts();
}

}  // namespace qm::db
