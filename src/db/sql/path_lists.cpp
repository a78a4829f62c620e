/*
 * Deletes rows by path with one statement per chunk of the list, each holding as many "?" as its
 * chunk has paths, and adds up the rows changed.
 */
#include "db/sql/path_lists.hpp"

#include <fmt/format.h>

#include "core/sqlite/sql_statement.hpp"

namespace qm::db {

std::string placeholders(std::size_t n) {
    std::string out;
    // n marks and n - 1 commas: 3 values fill 5 of the 6 characters reserved.
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        if (i != 0) out.push_back(',');
        out.push_back('?');
    }
    return out;
}

Result<std::uint64_t> run_for_chunk(sqlite3* conn, const std::string& sql, std::span<const std::string> chunk) {
    auto stmt = core::Statement::prepare(conn, sql);
    if (!stmt) return std::unexpected(stmt.error());
    // SQLite numbers parameters from 1, so chunk[0] binds to parameter 1.
    for (std::size_t i = 0; i < chunk.size(); ++i)
        if (auto b = stmt->bind_text(static_cast<int>(i + 1), chunk[i]); !b) return std::unexpected(b.error());
    if (auto r = stmt->run(); !r) return std::unexpected(r.error());
    return static_cast<std::uint64_t>(core::changes(conn));
}

Result<std::uint64_t> delete_rows_by_paths(sqlite3* conn, std::string_view table, std::span<const std::string> paths) {
    std::uint64_t deleted = 0;
    auto done = for_each_path_chunk(paths, [&](std::span<const std::string> chunk, const std::string& list) -> Result<void> {
        // The table name is formatted in because SQL cannot bind an identifier.
        auto n = run_for_chunk(conn, fmt::format("DELETE FROM {} WHERE path IN ({})", table, list), chunk);
        if (!n) return std::unexpected(n.error());
        deleted += *n;
        return {};
    });
    // The count is lost here, yet chunks already run stay deleted unless the caller rolls back.
    if (!done) return std::unexpected(done.error());
    return deleted;
}

}  // namespace qm::db
