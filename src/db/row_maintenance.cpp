#include "db/row_maintenance.hpp"

#include <initializer_list>
#include <optional>
#include <unordered_map>

#include "db/source_rows.hpp"
#include "db/sql/path_lists.hpp"
#include "db/sql/schema.hpp"
#include "core/sqlite/sql_statement.hpp"

namespace qm::db {
namespace {

// Every photo's path, read through `conn`.
Result<std::vector<std::string>> every_path(Result<LibraryDatabase::Connection> conn) {
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, "SELECT path FROM photos");
    if (!stmt) return std::unexpected(stmt.error());
    return stmt->collect_texts();
}

using RowLookup = std::unordered_map<std::uint64_t, std::uint64_t>;

RowLookup lookup_of(const RowMap& map) {
    RowLookup out;
    out.reserve(map.size());
    for (const auto& [from, to] : map) out.emplace(from, to);
    return out;
}

// (id, vec_row) of every photo that has a vector row.
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> photos_with_rows(sqlite3* db) {
    auto stmt = core::Statement::prepare(db, "SELECT id, vec_row FROM photos WHERE vec_row >= 0");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    auto walked = core::for_each_row(*stmt, [&](const core::Statement& s) -> Result<void> {
        auto id = s.column_int(0);
        if (!id) return std::unexpected(id.error());
        auto row = s.column_int(1);
        if (!row) return std::unexpected(row.error());
        out.emplace_back(*id, *row);
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

Result<void> update_rows(sqlite3* db, std::span<const std::pair<std::int64_t, std::int64_t>> id_to_row) {
    auto stmt = core::Statement::prepare(db, "UPDATE photos SET vec_row = ?2 WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    for (const auto& [id, row] : id_to_row) {
        stmt->reset();
        auto done = stmt->bind_int(1, id);
        if (done) done = stmt->bind_int(2, row);
        if (done) done = stmt->run();
        if (!done) return done;
    }
    return {};
}

Result<void> write_flag(sqlite3* db, bool pending) {
    auto stmt = core::Statement::prepare(db, pending ? "INSERT INTO app_kv(k, v) VALUES (?1, '1') ON CONFLICT(k) DO UPDATE "
                                                 "SET v = '1'"
                                               : "DELETE FROM app_kv WHERE k = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_text(1, PhotoRowJournal::kPendingKey); !b) return b;
    return stmt->run();
}

// Deletes the paths' rows from each table in turn inside one transaction; answers the rows
// deleted from the first.
Result<std::uint64_t> delete_paths_from(LibraryDatabase& db, std::initializer_list<std::string_view> tables,
                                        std::span<const std::string> paths) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto tx = core::Transaction::begin(*conn, "BEGIN IMMEDIATE");
    if (!tx) return std::unexpected(tx.error());
    std::optional<std::uint64_t> first;
    for (std::string_view table : tables) {
        auto deleted = delete_rows_by_paths(*conn, table, paths);
        if (!deleted) return std::unexpected(deleted.error());
        if (!first) first = *deleted;
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return first.value_or(0);
}

}  // namespace

Result<void> note_photo_removals(LibraryDatabase& db, std::span<const std::string> paths) {
    if (paths.empty()) return {};
    auto noted = [&]() -> Result<void> {
        auto conn = db.lock_connection();
        if (!conn) return std::unexpected(conn.error());
        auto tx = core::Transaction::begin(*conn, "BEGIN IMMEDIATE");
        if (!tx) return std::unexpected(tx.error());
        auto stmt = core::Statement::prepare(*conn, "INSERT OR IGNORE INTO photo_removals(path) VALUES (?1)");
        if (!stmt) return std::unexpected(stmt.error());
        for (const auto& path : paths) {
            stmt->reset();
            auto done = stmt->bind_text(1, path);
            if (done) done = stmt->run();
            if (!done) return done;
        }
        return tx->commit();
    }();
    if (!noted) return fail("记录待移除照片失败: {}", noted.error().message);
    return {};
}

Result<bool> photo_removals_noted(LibraryDatabase& db, std::span<const std::string> paths) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, "SELECT 1 FROM photo_removals WHERE path = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    for (const auto& path : paths) {
        stmt->reset();
        if (auto b = stmt->bind_text(1, path); !b) return std::unexpected(b.error());
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return false;
    }
    return true;
}

Result<std::uint64_t> drop_removed_photos(LibraryDatabase& db, std::span<const std::string> paths) {
    if (paths.empty()) return 0;
    auto dropped = delete_paths_from(db, {"photos", "photo_removals"}, paths);
    if (!dropped) return fail("delete_photos_by_paths 失败: {}", dropped.error().message);
    return *dropped;
}

Result<void> withdraw_photo_removals(LibraryDatabase& db, std::span<const std::string> paths) {
    if (paths.empty()) return {};
    auto withdrawn = delete_paths_from(db, {"photo_removals"}, paths);
    if (!withdrawn) return std::unexpected(withdrawn.error());
    return {};
}

Result<std::uint64_t> clear_photos(LibraryDatabase& db) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto tx = core::Transaction::begin(*conn, "BEGIN IMMEDIATE");
    if (!tx) return std::unexpected(tx.error());
    std::int64_t count = 0;
    {
        auto stmt = core::Statement::prepare(*conn, "SELECT COUNT(*) FROM photos");
        if (!stmt) return std::unexpected(stmt.error());
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (*row) {
            auto n = stmt->column_int(0);
            if (!n) return std::unexpected(n.error());
            count = *n;
        }
    }
    // Without a delete trigger on photos the whole-table delete is a truncate, not a row-by-row
    // walk of the table and its indexes; the day and place counts and the colour rows' photo ids
    // and dates go with it, all in this one transaction.
    auto cleared = core::exec_batch(*conn, "DROP TRIGGER IF EXISTS photos_day_count_delete; "
                                           "DROP TRIGGER IF EXISTS photos_colour_delete; "
                                           "DROP TRIGGER IF EXISTS photos_place_count_delete; DELETE FROM photos; "
                                           "DELETE FROM photo_day_counts; DELETE FROM photo_place_counts; "
                                           "UPDATE photo_colors SET photo_id = NULL, "
                                           "datetime = NULL WHERE photo_id IS NOT NULL OR datetime IS NOT NULL;");
    if (cleared) cleared = core::exec_batch(*conn, photo_day_count_delete_trigger());
    if (cleared) cleared = core::exec_batch(*conn, photo_colour_delete_trigger());
    if (cleared) cleared = core::exec_batch(*conn, photo_place_count_delete_trigger());
    if (!cleared) return fail("clear_photos 失败: {}", cleared.error().message);
    if (auto c = tx->commit(); !c) return fail("clear_photos 失败: {}", c.error().message);
    return static_cast<std::uint64_t>(count);
}

Result<std::uint64_t> set_vec_rows(LibraryDatabase& db, std::span<const std::pair<std::string, std::int64_t>> rows) {
    if (rows.empty()) return 0;
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto tx = core::Transaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error());
    auto stmt = core::Statement::prepare(*conn, "UPDATE photos SET vec_row = ?2 WHERE path = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    for (const auto& [path, row] : rows) {
        stmt->reset();
        auto done = stmt->bind_text(1, path);
        if (done) done = stmt->bind_int(2, row);
        if (done) done = stmt->run();
        if (!done) return std::unexpected(done.error());
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return rows.size();
}

Result<std::vector<std::string>> get_all_paths(LibraryDatabase& db) { return every_path(db.lock_connection()); }

Result<std::vector<DirCount>> count_paths_under_dirs(LibraryDatabase& db, std::span<const std::string> dirs) {
    if (dirs.empty()) return std::vector<DirCount>();
    auto paths = every_path(db.lock_scanner());  // a pass over every photo
    if (!paths) return std::unexpected(paths.error());
    return count_paths_by_folder(*paths, dirs);
}

Result<std::optional<std::int64_t>> get_file_size(LibraryDatabase& db, std::string_view path) {
    auto conn = db.lock_reader();  // a point read (each /asset request of a missing file asks it)
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, "SELECT file_size FROM photos WHERE path = ?1");
    if (!stmt) return fail("prepare get_file_size 失败: {}", stmt.error().message);
    if (auto b = stmt->bind_text(1, path); !b) return fail("query get_file_size 失败: {}", b.error().message);
    auto row = stmt->step();
    if (!row) return fail("query get_file_size 失败: {}", row.error().message);
    if (!*row) return std::optional<std::int64_t>();
    auto size = stmt->column_int(0);
    if (!size) return std::unexpected(size.error());
    return std::optional<std::int64_t>(*size);
}

Result<std::uint64_t> mark_embeddings_missing(LibraryDatabase& db, std::span<const std::string> paths) {
    if (paths.empty()) return 0;
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto tx = core::Transaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error());
    auto stmt = core::Statement::prepare(*conn, "UPDATE photos SET has_embedding = 0, vec_row = -1 WHERE path = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    std::uint64_t changed = 0;
    for (const auto& path : paths) {
        stmt->reset();
        auto done = stmt->bind_text(1, path);
        if (done) done = stmt->run();
        if (!done) return std::unexpected(done.error());
        changed += static_cast<std::uint64_t>(core::changes(*conn));
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return changed;
}

Result<bool> PhotoRowJournal::compaction_pending() {
    auto value = db_.get_kv(kPendingKey);
    if (!value) return std::unexpected(value.error());
    return value->has_value() && **value == "1";
}

Result<void> PhotoRowJournal::commit_renumbering(const RowMap& old_to_new) {
    const RowLookup lookup = lookup_of(old_to_new);
    auto conn = db_.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto tx = core::Transaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error());
    auto rows = photos_with_rows(*conn);
    if (!rows) return std::unexpected(rows.error());
    // A photo whose row did not survive has no vector any more.
    std::vector<std::pair<std::int64_t, std::int64_t>> updates;
    for (const auto& [id, row] : *rows) {
        const auto it = lookup.find(static_cast<std::uint64_t>(row));
        const std::int64_t new_row = it == lookup.end() ? -1 : static_cast<std::int64_t>(it->second);
        if (new_row != row) updates.emplace_back(id, new_row);
    }
    if (auto done = update_rows(*conn, updates); !done) return std::unexpected(done.error());
    if (auto done = write_flag(*conn, true); !done) return std::unexpected(done.error());
    return tx->commit();
}

Result<void> PhotoRowJournal::clear_compaction_pending() {
    auto conn = db_.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    return write_flag(*conn, false);
}

}  // namespace qm::db
