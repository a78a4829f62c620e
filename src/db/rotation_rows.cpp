#include "db/rotation_rows.hpp"

#include "core/sqlite/sql_statement.hpp"

namespace qm::db {

Result<RotationMap> get_rotations(LibraryDatabase& db) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, "SELECT path, degrees FROM rotations");
    if (!stmt) return std::unexpected(stmt.error());
    RotationMap out;
    auto walked = core::for_each_row(*stmt, [&](const core::Statement& row) -> Result<void> {
        auto path = row.column_text(0);
        if (!path) return std::unexpected(path.error());
        auto degrees = row.column_int32(1);
        if (!degrees) return std::unexpected(degrees.error());
        out.insert_or_assign(std::move(*path), *degrees);
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

Result<void> replace_rotations(LibraryDatabase& db, const RotationMap& rotations) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto tx = core::Transaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error());
    if (auto d = core::exec_batch(*conn, "DELETE FROM rotations"); !d) return d;
    auto insert = core::Statement::prepare(*conn, "INSERT OR REPLACE INTO rotations (path, degrees) VALUES (?1,?2)");
    if (!insert) return std::unexpected(insert.error());
    for (const auto& [path, degrees] : rotations) {
        insert->reset();
        if (auto b = insert->bind_text(1, path); !b) return b;
        if (auto b = insert->bind_int(2, degrees); !b) return b;
        if (auto r = insert->run(); !r) return r;
    }
    return tx->commit();
}

}  // namespace qm::db
