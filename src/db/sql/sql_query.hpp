// sql_query: the one road for SQL whose text a caller has assembled (smart-album rules, filters).
// The text can only be built from literal fragments (SqlCondition); it must be one statement that
// reads rows and writes nothing (SQLite's own read-only verdict), and every value travels bound,
// one per "?" in order. Anything else is refused before a row is read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "db/sql/library_database.hpp"
#include "db/sql/sql_condition.hpp"
#include "core/sqlite/sql_statement.hpp"

namespace qm::db {

// On a connection the caller holds: prepared (kept in the connection's statement cache, as rule
// texts repeat), checked and bound, ready to step.
Result<core::Statement> prepare_read_query(const LibraryDatabase::Connection& conn, const SqlCondition& sql,
                                           std::span<const core::SqlValue> values);

// Column 0 of the first row, e.g. of "SELECT COUNT(*) FROM photos WHERE ..."; no row is an error.
Result<std::int64_t> count_by_sql(LibraryDatabase& db, const SqlCondition& sql, std::span<const core::SqlValue> values);
// Column 0 of every row as text, in the statement's order.
Result<std::vector<std::string>> query_paths_by_sql(LibraryDatabase& db, const SqlCondition& sql,
                                                    std::span<const core::SqlValue> values);

}  // namespace qm::db
