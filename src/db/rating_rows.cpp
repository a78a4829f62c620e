#include "db/rating_rows.hpp"

#include <algorithm>

#include "core/sqlite/sql_statement.hpp"

namespace qm::db {
namespace {

constexpr std::string_view kUpdate = "UPDATE photos SET rating = ?1 WHERE path = ?2";

std::int64_t stored_rating(std::uint32_t rating) { return std::min<std::uint32_t>(rating, 5); }

}  // namespace

Result<void> set_rating(LibraryDatabase& db, std::string_view path, std::uint32_t rating) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto run = [&]() -> Result<void> {
        auto stmt = core::Statement::prepare(*conn, kUpdate);
        if (!stmt) return std::unexpected(stmt.error());
        if (auto b = stmt->bind_int(1, stored_rating(rating)); !b) return b;
        if (auto b = stmt->bind_text(2, path); !b) return b;
        return stmt->run();
    };
    if (auto done = run(); !done) return fail("set_rating 失败: {}", done.error().message);
    return {};
}

Result<void> batch_set_rating(LibraryDatabase& db, std::span<const std::string> paths, std::uint32_t rating) {
    if (paths.empty()) return {};
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto tx = core::Transaction::begin(*conn);
    if (!tx) return fail("batch_set_rating 事务开启失败: {}", tx.error().message);
    auto stmt = core::Statement::prepare(*conn, kUpdate);
    if (!stmt) return fail("batch_set_rating 预编译失败: {}", stmt.error().message);
    for (const auto& path : paths) {
        stmt->reset();
        auto one = [&]() -> Result<void> {
            if (auto b = stmt->bind_int(1, stored_rating(rating)); !b) return b;
            if (auto b = stmt->bind_text(2, path); !b) return b;
            return stmt->run();
        };
        if (auto done = one(); !done) return fail("batch_set_rating 失败: {}", done.error().message);
    }
    if (auto c = tx->commit(); !c) return fail("batch_set_rating 提交失败: {}", c.error().message);
    return {};
}

}  // namespace qm::db
