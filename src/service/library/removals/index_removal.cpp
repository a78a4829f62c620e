#include "service/library/removals/index_removal.hpp"

#include <set>
#include <string_view>

#include "core/sqlite/sql_statement.hpp"
#include "db/photo_writes.hpp"

namespace qm::service {
namespace {

// The photo rows the paths have now (a path stored twice counts twice, as the delete removes both).
Result<std::uint64_t> count_photo_rows(db::LibraryDatabase& database, std::span<const std::string> paths) {
    std::set<std::string_view> distinct(paths.begin(), paths.end());
    auto conn = database.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, "SELECT COUNT(*) FROM photos WHERE path = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    std::uint64_t n = 0;
    for (std::string_view p : distinct) {
        stmt->reset();
        if (auto b = stmt->bind_text(1, p); !b) return std::unexpected(b.error());
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (*row) {
            auto c = stmt->column_int(0);
            if (!c) return std::unexpected(c.error());
            n += static_cast<std::uint64_t>(*c);
        }
    }
    return n;
}

}  // namespace

Result<std::uint64_t> delete_photos_from_index(std::span<const std::string> paths) {
    return delete_photos_from_index(db::PhotoLibrary::shared(), db::read_db(), paths);
}

Result<std::uint64_t> delete_photos_from_index(db::PhotoLibrary& vectors, db::LibraryDatabase* database,
                                               std::span<const std::string> paths) {
    if (paths.empty()) return 0;
    if (database == nullptr) return fail_text("relational_db 未初始化");
    auto present = count_photo_rows(*database, paths);
    if (!present) return std::unexpected(present.error());
    if (auto r = vectors.delete_photos(paths); !r) return std::unexpected(r.error());
    if (auto r = db::delete_photo_derived_rows(*database, paths); !r)
        return fail("清理派生行失败: {}", r.error().message);
    return *present;
}

}  // namespace qm::service
