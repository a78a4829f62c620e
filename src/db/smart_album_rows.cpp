/*
 * Stores, changes and reads smart albums, and finds the newest run of a task that still has
 * finished actions. Each function locks the main connection first and holds it until it returns,
 * so its statement and the reading of its result are not mixed with another holder's work. Values
 * go in as bound parameters, and errors travel back as Result values. The two album queries share
 * read_album, which reads columns by position, so their column lists must stay in step with it.
 */
#include "db/smart_album_rows.hpp"

#include <chrono>

#include "core/sqlite/sql_statement.hpp"

namespace qm::db {
namespace {

// Gives seconds with a fraction, so 1500 ms after the epoch is 1.5. A clock set before the epoch
// gives 0 instead of a negative time.
double now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration<double>(since).count();
}

// Expects the columns id, name, icon, rule_json, cover, created_at in exactly this order. The
// first column that cannot be read ends the call with its error, and the partly filled row is
// dropped.
Result<SmartAlbumRow> read_album(const core::Statement& s) {
    SmartAlbumRow row;
    // The position in this array is the column index, so reordering it would put texts into the
    // wrong fields.
    std::string* texts[] = {&row.id, &row.name, &row.icon, &row.rule_json, &row.cover};
    for (int i = 0; i < 5; ++i) {
        auto t = s.column_text(i);
        if (!t) return std::unexpected(t.error());
        *texts[i] = std::move(*t);
    }
    auto created = s.column_real(5);
    if (!created) return std::unexpected(created.error());
    row.created_at = *created;
    return row;
}

}  // namespace

Result<void> create_smart_album(LibraryDatabase& db, std::string_view id, std::string_view name, std::string_view icon,
                                std::string_view rule_json, bool is_preset) {
    // The time is taken before the lock, so a wait for the connection does not make the album look
    // newer.
    const double created_at = now_seconds();
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    // The lambda gathers the prepare, bind and run errors in one place, where they get the
    // function's name as prefix. A failed lock has already returned with its own message.
    auto run = [&]() -> Result<void> {
        auto stmt = core::Statement::prepare(*conn,
                                       "INSERT INTO smart_albums (id, name, icon, rule_json, cover, created_at, "
                                       "is_preset) VALUES (?1, ?2, ?3, ?4, '', ?5, ?6)");
        if (!stmt) return std::unexpected(stmt.error());
        if (auto b = stmt->bind_text(1, id); !b) return b;
        if (auto b = stmt->bind_text(2, name); !b) return b;
        if (auto b = stmt->bind_text(3, icon); !b) return b;
        if (auto b = stmt->bind_text(4, rule_json); !b) return b;
        if (auto b = stmt->bind_real(5, created_at); !b) return b;
        // Stored as 1 or 0; replace_preset_rule looks for the 1.
        if (auto b = stmt->bind_int(6, is_preset ? 1 : 0); !b) return b;
        return stmt->run();
    };
    if (auto done = run(); !done) return fail("create_smart_album 失败: {}", done.error().message);
    return {};
}

// The rule is compared as text, not as parsed JSON: the same rule with other spacing or key order
// does not match and stays as it is.
Result<std::uint64_t> replace_preset_rule(LibraryDatabase& db, std::string_view old_rule, std::string_view new_rule) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(
        *conn, "UPDATE smart_albums SET rule_json = ?2, cover = '' WHERE is_preset = 1 AND rule_json = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_text(1, old_rule); !b) return std::unexpected(b.error());
    if (auto b = stmt->bind_text(2, new_rule); !b) return std::unexpected(b.error());
    if (auto r = stmt->run(); !r) return std::unexpected(r.error());
    // Read while conn still holds the connection, since another write on it would replace this
    // number.
    return static_cast<std::uint64_t>(core::changes(*conn));
}

Result<void> delete_smart_album(LibraryDatabase& db, std::string_view id) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto run = [&]() -> Result<void> {
        auto stmt = core::Statement::prepare(*conn, "DELETE FROM smart_albums WHERE id = ?1");
        if (!stmt) return std::unexpected(stmt.error());
        if (auto b = stmt->bind_text(1, id); !b) return b;
        return stmt->run();
    };
    if (auto done = run(); !done) return fail("delete_smart_album 失败: {}", done.error().message);
    return {};
}

// An empty cover brings the album back to the state in which create_smart_album leaves it. Errors
// are passed on without a prefix.
Result<void> set_smart_album_cover(LibraryDatabase& db, std::string_view id, std::string_view cover) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, "UPDATE smart_albums SET cover = ?1 WHERE id = ?2");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_text(1, cover); !b) return b;
    if (auto b = stmt->bind_text(2, id); !b) return b;
    return stmt->run();
}

// Keeps three outcomes apart: an error, an empty optional when the query has no row, and the
// album.
Result<std::optional<SmartAlbumRow>> get_smart_album(LibraryDatabase& db, std::string_view id) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(
        *conn, "SELECT id, name, icon, rule_json, cover, created_at FROM smart_albums WHERE id = ?1 LIMIT 1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_text(1, id); !b) return std::unexpected(b.error());
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    // step succeeded but found no row, which is an answer and not an error.
    if (!*more) return std::optional<SmartAlbumRow>();
    auto row = read_album(*stmt);
    if (!row) return std::unexpected(row.error());
    return std::optional<SmartAlbumRow>(std::move(*row));
}

// Albums with exactly the same created_at come in no fixed order, as the query has no second sort
// key.
Result<std::vector<SmartAlbumRow>> list_smart_albums(LibraryDatabase& db) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(
        *conn, "SELECT id, name, icon, rule_json, cover, created_at FROM smart_albums ORDER BY created_at DESC");
    if (!stmt) return std::unexpected(stmt.error());
    return core::collect_rows(*stmt, read_album);
}

// The subquery counts the finished actions of each candidate run, and the highest run_id that
// passes wins. If run 5 is cancelled, run 4 has no action with status 'done' and run 3 has two,
// the answer is run 3. A run whose status is NULL is passed over as well, because in SQL the
// comparison with 'cancelled' is then not true.
Result<std::optional<TaskRun>> find_resumable_task_run(LibraryDatabase& db, std::string_view task_name) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(
        *conn,
        "SELECT r.run_id, r.status, r.total, r.done FROM task_runs r\n"
        "             WHERE r.task_name=?1 AND r.status <> 'cancelled'\n"
        "               AND (SELECT COUNT(*) FROM action_log a WHERE a.run_id=r.run_id AND a.status='done') > 0\n"
        "             ORDER BY r.run_id DESC LIMIT 1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_text(1, task_name); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<TaskRun>();
    // The four columns are read before the run is filled, so an error in any of them never lets a
    // half-filled run out. total and done are the numbers stored in task_runs, not a count of
    // action_log rows.
    TaskRun run;
    auto id = stmt->column_int(0);
    if (!id) return std::unexpected(id.error());
    auto status = stmt->column_text(1);
    if (!status) return std::unexpected(status.error());
    auto total = stmt->column_int(2);
    if (!total) return std::unexpected(total.error());
    auto done = stmt->column_int(3);
    if (!done) return std::unexpected(done.error());
    run.run_id = *id, run.status = std::move(*status), run.total = *total, run.done = *done;
    return std::optional<TaskRun>(std::move(run));
}

}  // namespace qm::db
