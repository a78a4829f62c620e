/*
 * Reads the favorites table through the reader connection and rewrites it through the one from
 * lock_connection, swapping the rows inside a single transaction.
 */
#include "db/favourite_rows.hpp"

#include "core/sqlite/sql_statement.hpp"

namespace qm::db {

Result<std::vector<std::string>> get_favorites(LibraryDatabase& db) {
    auto conn = db.lock_reader();  // the window's read at every page load
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, "SELECT path FROM favorites");
    if (!stmt) return std::unexpected(stmt.error());
    return stmt->collect_texts();
}

Result<void> replace_favorites(LibraryDatabase& db, const std::vector<std::string>& paths) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    // Begun before the delete, so a return on a failed bind or insert never reaches commit with a
    // half-filled table.
    auto tx = core::Transaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error());
    if (auto d = core::exec_batch(*conn, "DELETE FROM favorites"); !d) return d;
    auto insert = core::Statement::prepare(*conn, "INSERT OR REPLACE INTO favorites (path) VALUES (?1)");
    if (!insert) return std::unexpected(insert.error());
    for (const auto& path : paths) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset comes before each bind.
        insert->reset();
        if (auto b = insert->bind_text(1, path); !b) return b;
        if (auto r = insert->run(); !r) return r;
    }
    return tx->commit();
}

}  // namespace qm::db
