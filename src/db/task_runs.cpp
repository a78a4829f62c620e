/*
 * Writes the life of a run into task_runs and takes back the tag additions logged for it. Each
 * database function first turns its time into milliseconds, then gets the connection, prepares its
 * SQL, binds the values and hands the first error to the caller. The id given at the start is what
 * later updates and the undo use to address the run. The undo spans several statements and so
 * works inside a transaction; it reaches the tags through the action_log rows with status 'done'.
 */
#include "db/task_runs.hpp"

#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "core/sqlite/sql_statement.hpp"

namespace qm::db {
namespace {

// The cast drops a started millisecond: 1.9 ms after the epoch gives 1.
std::int64_t epoch_ms(TaskClock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace

// These words go into the status column. The insert of a new run and the undo spell 'running' and
// 'cancelled' out in their SQL, so a changed word must change there too.
std::string_view task_run_status_word(TaskRunStatus status) {
    switch (status) {
        case TaskRunStatus::running: return "running";
        case TaskRunStatus::done: return "done";
        case TaskRunStatus::failed: return "failed";
        case TaskRunStatus::cancelled: return "cancelled";
    }
    // Reached just for a value that is none of the enumerators, as a cast can make.
    return "running";
}

Result<std::int64_t> start_task_run(LibraryDatabase& db, std::string_view task_name, std::string_view agent,
                                    std::int64_t total, TaskClock::time_point now) {
    const std::int64_t started_at = epoch_ms(now);
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn,
                                   "INSERT INTO task_runs (task_name, agent, status, total, started_at) "
                                   "VALUES (?1, ?2, 'running', ?3, ?4)");
    if (!stmt) return std::unexpected(stmt.error());
    // All four binds have run before the loop looks at the first result; the error returned is
    // that of the lowest failing parameter.
    for (auto b : {stmt->bind_text(1, task_name), stmt->bind_text(2, agent), stmt->bind_int(3, total),
                   stmt->bind_int(4, started_at)}) {
        if (!b) return std::unexpected(b.error());
    }
    if (auto r = stmt->run(); !r) return std::unexpected(r.error());
    // SQLite keeps this id per connection, so no other insert may come between the run above and
    // this call.
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(*conn));
}

Result<void> update_task_run(LibraryDatabase& db, std::int64_t run_id, TaskRunStatus status, std::int64_t cursor,
                             std::int64_t done, std::optional<std::string_view> error, TaskClock::time_point now) {
    const bool finished = status != TaskRunStatus::running;
    const std::int64_t finished_at = epoch_ms(now);
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    // Only the finishing form has a finished_at, which moves run_id from parameter 5 to 6; the
    // binds below must follow the same split.
    auto stmt = core::Statement::prepare(
        *conn, finished ? "UPDATE task_runs SET status=?1, cursor=?2, done=?3, error=?4, finished_at=?5 WHERE run_id=?6"
                        : "UPDATE task_runs SET status=?1, cursor=?2, done=?3, error=?4 WHERE run_id=?5");
    if (!stmt) return std::unexpected(stmt.error());
    // The error column is written at every update, so a report without an error erases the message
    // an earlier one left.
    for (auto b : {stmt->bind_text(1, task_run_status_word(status)), stmt->bind_int(2, cursor), stmt->bind_int(3, done),
                   error ? stmt->bind_text(4, *error) : stmt->bind_null(4)}) {
        if (!b) return b;
    }
    if (finished) {
        if (auto b = stmt->bind_int(5, finished_at); !b) return b;
        if (auto b = stmt->bind_int(6, run_id); !b) return b;
    } else {
        if (auto b = stmt->bind_int(5, run_id); !b) return b;
    }
    return stmt->run();
}

Result<std::uint64_t> undo_task_run(LibraryDatabase& db, std::int64_t run_id, TaskClock::time_point now) {
    const std::int64_t finished_at = epoch_ms(now);
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    // Each early return below leaves before the commit, on which the all-or-nothing result rests.
    auto tx = core::Transaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error());

    // Every pair first: the deletes below must not disturb the read.
    std::vector<std::pair<std::string, std::string>> added;
    {
        // Actions already rolled back are not matched, so a second undo of the same run deletes
        // nothing and answers 0.
        auto select = core::Statement::prepare(*conn, "SELECT target, tag FROM action_log WHERE run_id=?1 AND status='done'");
        if (!select) return std::unexpected(select.error());
        if (auto b = select->bind_int(1, run_id); !b) return std::unexpected(b.error());
        auto walked = core::for_each_row(*select, [&](const core::Statement& row) -> Result<void> {
            auto target = row.column_text(0);
            if (!target) return std::unexpected(target.error());
            auto tag = row.column_text(1);
            if (!tag) return std::unexpected(tag.error());
            added.emplace_back(std::move(*target), std::move(*tag));
            return {};
        });
        if (!walked) return std::unexpected(walked.error());
    }

    // Only rows still marked automatic: once the user has set the same tag again by hand, the
    // row is theirs and an undo of the run must not take it away.
    auto remove = core::Statement::prepare(*conn, "DELETE FROM tags WHERE path=?1 AND name=?2 AND source='auto'");
    if (!remove) return std::unexpected(remove.error());
    std::uint64_t deleted = 0;
    for (const auto& [target, tag] : added) {
        // One prepared statement serves every pair, and SQLite takes new bindings only once a
        // stepped statement is reset.
        remove->reset();
        auto done = remove->bind_text(1, target);
        if (done) done = remove->bind_text(2, tag);
        if (done) done = remove->run();
        if (!done) return std::unexpected(done.error());
        // Adds 0 when the tag is gone or is now the user's: three actions with one such tag give
        // 2.
        deleted += static_cast<std::uint64_t>(core::changes(*conn));
    }

    // Covers every 'done' action of the run, also those whose tag row stayed.
    auto mark = core::Statement::prepare(*conn, "UPDATE action_log SET status='rolled_back' WHERE run_id=?1 AND status='done'");
    if (!mark) return std::unexpected(mark.error());
    if (auto b = mark->bind_int(1, run_id); !b) return std::unexpected(b.error());
    if (auto r = mark->run(); !r) return std::unexpected(r.error());

    auto cancel = core::Statement::prepare(*conn, "UPDATE task_runs SET status='cancelled', finished_at=?1 WHERE run_id=?2");
    if (!cancel) return std::unexpected(cancel.error());
    if (auto b = cancel->bind_int(1, finished_at); !b) return std::unexpected(b.error());
    if (auto b = cancel->bind_int(2, run_id); !b) return std::unexpected(b.error());
    if (auto r = cancel->run(); !r) return std::unexpected(r.error());

    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return deleted;
}

}  // namespace qm::db
