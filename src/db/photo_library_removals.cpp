// The removal side of photo_library.hpp: photos deleted by path, below a folder or all at once
// (vectors dead first, compacted when due, then the rows), rows stored twice for one path, and
// the repair of rows that claim a vector without one.
#include <cassert>
#include <vector>

#include "core/fault_points.hpp"
#include "core/log/logger.hpp"
#include "core/path_rules.hpp"
#include "core/sqlite/sql_statement.hpp"
#include "db/photo_library.hpp"
#include "db/row_maintenance.hpp"
#include "db/sql/path_lists.hpp"

namespace qm::db {
namespace {

// The target these lines have always carried; log filters select them by name.
constexpr std::string_view kLog = "quillmere_lib::ml::vector_db";

// The vector rows of the paths, a chunk of them to a statement, under one lock hold.
Result<std::vector<std::uint64_t>> vector_rows_of(LibraryDatabase& db, std::span<const std::string> paths) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    std::vector<std::uint64_t> rows;
    auto done = for_each_path_chunk(paths, [&](std::span<const std::string> chunk, const std::string& list) -> Result<void> {
        auto stmt = core::Statement::prepare(
            *conn, fmt::format("SELECT vec_row FROM photos WHERE path IN ({}) AND vec_row >= 0", list));
        if (!stmt) return std::unexpected(stmt.error());
        for (std::size_t i = 0; i < chunk.size(); ++i)
            if (auto b = stmt->bind_text(static_cast<int>(i + 1), chunk[i]); !b) return b;
        return core::for_each_row(*stmt, [&](const core::Statement& s) -> Result<void> {
            auto row = s.column_int(0);
            if (!row) return std::unexpected(row.error());
            if (*row >= 0) rows.push_back(static_cast<std::uint64_t>(*row));
            return {};
        });
    });
    if (!done) return std::unexpected(done.error());
    return rows;
}

Result<std::uint64_t> run_changes(LibraryDatabase& db, std::string_view sql) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->run(); !r) return std::unexpected(r.error());
    return static_cast<std::uint64_t>(core::changes(*conn));
}

}  // namespace

Result<void> PhotoLibrary::delete_photos(std::span<const std::string> paths) {
    if (paths.empty()) return {};
    auto db = database();
    if (!db) return std::unexpected(db.error());
    std::lock_guard writer(writer_);
    return delete_photos_locked(**db, paths);
}

Result<void> PhotoLibrary::delete_photos_locked(LibraryDatabase& db, std::span<const std::string> paths) {
    auto rows = vector_rows_of(db, paths);
    if (!rows) return std::unexpected(rows.error());
    // Noted first, so that from here on a crash ends in the whole removal, never in photos whose
    // vectors a compaction already took (listed, searchable by nothing, embedded again).
    if (auto noted = note_photo_removals(db, paths); !noted) return noted;
    core::fault_point("removal.noted");
    const auto store = store_ ? store_() : nullptr;
    if (store) {
        assert(photo_removals_noted(db, paths).value_or(false) && "vectors die only after their photos' notes");
        store->mark_rows_deleted(*rows);
        core::fault_point("removal.vectors_dead");
        // Rows retired for a new model wait to be written over, in place: compaction would drop them.
        if (store->should_compact() && !remaking_vectors()) {
            const std::uint64_t before = store->total_rows();
            // The store renumbers vec_row through the database journal in the same step.
            if (auto compacted = store->compact(); !compacted) {
                log::warn(kLog, "[VectorDb] delete 后压实失败: {}", compacted.error().message);
            } else {
                log::info(kLog, "[VectorDb] delete 触发压实：旧 {} 行 → 新 {} 行", before, store->total_rows());
            }
        }
    }
    // Rows go only after every vector of theirs died: a search in between finds none of them,
    // so no hit names a photo whose row is gone.
    assert((!store || store->current_snapshot()->rows_for_candidate_paths(paths).empty()) &&
           "rows go only after their photos' vectors");
    core::fault_point("removal.before_rows");
    auto deleted = drop_removed_photos(db, paths);
    if (!deleted) {
        // The photos stay, and so must stay after a restart; their vectors, dead in memory only,
        // come back live at the next open (or, compacted away, are embedded again).
        if (auto withdrawn = withdraw_photo_removals(db, paths); !withdrawn)
            log::warn(kLog, "[VectorDb] delete 失败后撤回待移除记录失败: {}", withdrawn.error().message);
        return std::unexpected(deleted.error());
    }
    core::fault_point("removal.rows_dropped");
    return {};
}

Result<std::uint64_t> PhotoLibrary::clear_all() {
    auto db = database();
    if (!db) return std::unexpected(db.error());
    std::lock_guard writer(writer_);
    auto count = clear_photos(**db);
    if (!count) return std::unexpected(count.error());
    if (auto store = store_ ? store_() : nullptr) {
        std::vector<std::uint64_t> every(store->total_rows());
        for (std::uint64_t i = 0; i < every.size(); ++i) every[i] = i;
        store->mark_rows_deleted(every);
        // Rewritten even when nothing was live, so the file holds no row afterwards.
        if (auto compacted = store->compact(); !compacted)
            log::warn(kLog, "[VectorDb] 清空后压实失败: {}", compacted.error().message);
    }
    // Nothing is left to make again: searches are no longer incomplete.
    if (auto finished = finish_remaking_vectors(); !finished)
        log::warn(kLog, "[VectorDb] 清空后结束向量重建失败: {}", finished.error().message);
    log::info(kLog, "[VectorDb] 清空 {} 条记录", *count);
    return *count;
}

Result<std::vector<std::string>> PhotoLibrary::delete_by_dir_prefix(std::string_view dir) {
    auto db = database();
    if (!db) return std::unexpected(db.error());
    const std::string prefix = core::normalize_path(dir) + "/";
    std::lock_guard writer(writer_);
    auto all = get_all_paths(**db);
    if (!all) return std::unexpected(all.error());
    std::vector<std::string> under;
    for (auto& path : *all)
        if (core::normalize_path(path).starts_with(prefix)) under.push_back(std::move(path));
    if (under.empty()) return under;
    if (auto r = delete_photos_locked(**db, under); !r) return std::unexpected(r.error());
    log::info(kLog, "[VectorDb] delete_by_dir_prefix: 移除 {} 条 {}", under.size(), dir);
    return under;
}

Result<std::uint64_t> PhotoLibrary::repair() {
    auto db = database();
    if (!db) return std::unexpected(db.error());
    // "+has_embedding": the rows are found by the vec_row index (the few without a vector), not by
    // has_embedding's, which at a million embedded photos walks every row under a write lock.
    auto changed = run_changes(**db, "UPDATE photos SET has_embedding = 0 WHERE +has_embedding = 1 AND vec_row < 0");
    if (!changed) return std::unexpected(changed.error());
    if (*changed > 0)
        log::warn(kLog, "[VectorDb] repair: {} 行 has_embedding=true 但 vec_row<0，回置为 false", *changed);
    return *changed;
}

Result<std::uint64_t> PhotoLibrary::dedup_image_records() {
    auto db = database();
    if (!db) return std::unexpected(db.error());
    // The rows to go: every row of a path stored more than once but the one with the lowest id.
    constexpr std::string_view kDoomed =
        "SELECT id FROM photos WHERE path IN (\n"
        "                    SELECT path FROM photos GROUP BY path HAVING COUNT(*) > 1\n"
        "                ) AND id NOT IN (\n"
        "                    SELECT MIN(id) FROM photos GROUP BY path HAVING COUNT(*) > 1\n"
        "                )";

    {
        // Most starts have nothing to remove: one walk of the path index on the scanner finds that
        // out without the write lock and the three passes below, which the window's reads would
        // wait behind. A row written after this check is no different from one written after
        // the removal.
        auto scan = (*db)->lock_scanner();
        if (!scan) return std::unexpected(scan.error());
        auto any = core::Statement::prepare(*scan, "SELECT 1 FROM photos GROUP BY path HAVING COUNT(*) > 1 LIMIT 1");
        if (!any) return std::unexpected(any.error());
        auto found = any->step();
        if (!found) return std::unexpected(found.error());
        if (!*found) return 0;
    }
    std::lock_guard writer(writer_);
    std::vector<std::uint64_t> orphaned;
    std::vector<PathRow> survivors;
    std::uint64_t deleted = 0;
    {
        auto conn = (*db)->lock_connection();
        if (!conn) return std::unexpected(conn.error());
        auto tx = core::Transaction::begin(*conn, "BEGIN IMMEDIATE");
        if (!tx) return std::unexpected(tx.error());
        // Their vectors, unless a surviving row points at the same one: dead with the rows, or
        // they would go on matching searches as photos that are no longer there.
        auto rows = core::Statement::prepare(
            *conn, fmt::format("SELECT DISTINCT vec_row FROM photos WHERE id IN ({0}) AND vec_row >= 0 AND vec_row NOT "
                               "IN (SELECT vec_row FROM photos WHERE id NOT IN ({0}))",
                               kDoomed));
        if (!rows) return std::unexpected(rows.error());
        auto orphans_read = core::for_each_row(*rows, [&](const core::Statement& s) -> Result<void> {
            auto row = s.column_int(0);
            if (!row) return std::unexpected(row.error());
            orphaned.push_back(static_cast<std::uint64_t>(*row));
            return {};
        });
        if (!orphans_read) return std::unexpected(orphans_read.error());
        // The kept rows' own vectors: the snapshot's path index may name a removed row's vector
        // for the path (the open lets the highest row win), and the photo would drop out of every
        // search until the next start.
        auto kept = core::Statement::prepare(*conn,
                                       "SELECT path, vec_row FROM photos WHERE id IN (SELECT MIN(id) FROM photos GROUP "
                                       "BY path HAVING COUNT(*) > 1) AND has_embedding = 1 AND vec_row >= 0");
        if (!kept) return std::unexpected(kept.error());
        auto survivors_read = core::for_each_row(*kept, [&](const core::Statement& s) -> Result<void> {
            auto path = s.column_text(0);
            if (!path) return std::unexpected(path.error());
            auto row = s.column_int(1);
            if (!row) return std::unexpected(row.error());
            survivors.push_back({std::move(*path), static_cast<std::uint64_t>(*row)});
            return {};
        });
        if (!survivors_read) return std::unexpected(survivors_read.error());
        auto remove = core::Statement::prepare(*conn, fmt::format("DELETE FROM photos WHERE id IN (\n                {}\n            )", kDoomed));
        if (!remove) return std::unexpected(remove.error());
        if (auto r = remove->run(); !r) return std::unexpected(r.error());
        deleted = static_cast<std::uint64_t>(core::changes(*conn));
        if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    }
    // After the commit, still under the writer lock, as one snapshot: a failed commit leaves the
    // store as it was, and a stop before this line is harmless (the next open builds the same
    // state from the rows the database kept).
    if (auto store = store_ ? store_() : nullptr) store->retire_and_repoint(orphaned, survivors);
    if (deleted > 0) log::info(kLog, "[VectorDb] dedup_image_records: 删除 {} 条重复", deleted);
    return deleted;
}

}  // namespace qm::db
