/*
 * Takes a batch of photos out of the index in a fixed order: count their rows, delete vectors and
 * photo rows, delete the derived rows, then drop the paths from the tagging results. An error in
 * any of the first three steps ends the run there, while a failure in the last is only logged.
 * Nothing is rolled back between steps, so an error from the derived rows comes back after the
 * photo rows have already gone.
 */
#include "service/library/removals/index_removal.hpp"

#include <set>
#include <string_view>

#include "core/sqlite/sql_statement.hpp"
#include "core/log/logger.hpp"
#include "db/photo_writes.hpp"
#include "service/library/result_files.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::commands::library";

// The photo rows the paths have now (a path stored twice counts twice, as the delete removes both).
Result<std::uint64_t> count_photo_rows(db::LibraryDatabase& database, std::span<const std::string> paths) {
    // The set folds repeats in the request: a path passed twice but stored in one row adds 1, not
    // 2. Its views point into `paths`, which must stay unchanged meanwhile.
    std::set<std::string_view> distinct(paths.begin(), paths.end());
    auto conn = database.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, "SELECT COUNT(*) FROM photos WHERE path = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    std::uint64_t n = 0;
    for (std::string_view p : distinct) {
        // One prepared statement serves all paths; SQLite refuses a new binding on a stepped
        // statement until it is reset.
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
    return delete_photos_from_index(db::PhotoLibrary::shared(), db::read_db(), paths, tagging_data_dir());
}

Result<std::uint64_t> delete_photos_from_index(db::PhotoLibrary& vectors, db::LibraryDatabase* database,
                                               std::span<const std::string> paths,
                                               const std::filesystem::path& tagging_results) {
    if (paths.empty()) return 0;
    if (database == nullptr) return fail_text("relational_db 未初始化");
    // Counted before the delete, since afterwards there is nothing left to count; this number is
    // the answer.
    auto present = count_photo_rows(*database, paths);
    if (!present) return std::unexpected(present.error());
    if (auto r = vectors.delete_photos(paths); !r) return std::unexpected(r.error());
    if (auto r = db::delete_photo_derived_rows(*database, paths); !r)
        return fail("清理派生行失败: {}", r.error().message);
    // The rows are gone; stale results would only show tags that open nothing.
    if (!tagging_results.empty())
        if (auto r = forget_result_paths(tagging_results, paths); !r)
            log::warn(kLog, "[DB] 从标签结果中移除已删除的照片失败: {}", r.error().message);
    return *present;
}

}  // namespace qm::service
