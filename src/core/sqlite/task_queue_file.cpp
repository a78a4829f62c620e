// The file side of task_queue.hpp: the queue's SQLite file opened (schema, integrity check,
// tasks interrupted by the last exit made pending or dead), its rows removed, and the counts
// read back.
#include <sqlite3.h>

#include "core/log/logger.hpp"
#include "core/sqlite/sql_statement.hpp"
#include "core/sqlite/task_queue.hpp"
#include "core/sqlite/task_queue_parts.hpp"
#include "records/json_codec.hpp"

namespace qm::core {

namespace {

// Runs at each open, which IF NOT EXISTS makes harmless, but for the same reason a column added
// here does not reach a file that already has the table. AUTOINCREMENT never reuses an id, so id
// order is submission order. Nothing ties task_tags to tasks in the schema, so rows must be
// removed through delete_task. tasks_key serves the live-key lookup of insert_locked and is_live.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS tasks(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  module TEXT NOT NULL, type TEXT NOT NULL, key TEXT NOT NULL, label TEXT NOT NULL,
  grp TEXT NOT NULL, class_word TEXT NOT NULL, priority INTEGER NOT NULL,
  payload TEXT NOT NULL, read_bytes INTEGER NOT NULL, write_bytes INTEGER NOT NULL,
  state TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, next_run_ms INTEGER NOT NULL,
  created_ms INTEGER NOT NULL, last_error TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS tasks_pick ON tasks(state, priority DESC, id);
CREATE INDEX IF NOT EXISTS tasks_key ON tasks(module, key, state);
CREATE TABLE IF NOT EXISTS task_tags(task_id INTEGER NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS task_tags_by_tag ON task_tags(name, value);
CREATE INDEX IF NOT EXISTS task_tags_by_task ON task_tags(task_id);
)sql";

// A task row's state column, stored as its word.
enum class TaskState { pending, running, dead };
// These words must match the ones the SQL statements write into the state column, and they stand
// in the order of TaskState.
std::span<const std::string_view> json_words(json::Tag<TaskState>) {
    static constexpr std::string_view words[] = {"pending", "running", "dead"};
    return words;
}

// Only a damaged file is the kind the caller may answer by deleting it.
ErrorCode open_error_code(int rc) {
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xff is 5, SQLITE_BUSY.
    switch (rc & 0xff) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return ErrorCode::corrupt;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return ErrorCode::busy;
        default: return ErrorCode::io;
    }
}

// Runs a script, keeping the SQLite result code so that open() can tell corruption apart.
int exec_raw(sqlite3* db, const char* sql, std::string* error) {
    // SQLite allocates this text, so it is copied into *error and then released with sqlite3_free,
    // which accepts null. *error is left alone on success. A script stops at its first failing
    // statement.
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        *error = message != nullptr ? message : sqlite3_errstr(rc);
    }
    sqlite3_free(message);
    return rc;
}

}  // namespace

// Removes the task and its tags as two statements and opens no transaction itself; cancel_by_tag
// and prune_dead_locked put it inside theirs. An id that does not exist deletes nothing and still
// succeeds.
Result<void> task_rows::delete_task(sqlite3* db, std::int64_t id) {
    auto del = Statement::prepare(db, "DELETE FROM tasks WHERE id = ?1");
    if (!del) return std::unexpected(del.error());
    if (auto r = del->bind_int(1, id); !r) return r;
    if (auto r = del->run(); !r) return r;
    auto tags = Statement::prepare(db, "DELETE FROM task_tags WHERE task_id = ?1");
    if (!tags) return std::unexpected(tags.error());
    if (auto r = tags->bind_int(1, id); !r) return r;
    return tags->run();
}


// Goes through configuration, schema, integrity check, recovery and pruning in that order. Each
// stage runs only while rc is SQLITE_OK, so the first failure reaches the end with its code and
// text.
Result<std::shared_ptr<TaskQueue>> TaskQueue::open(QueueOptions options) {
    if (options.max_concurrency == 0) options.max_concurrency = 1;
    // With 0 the recovery below would test attempts >= 0, and every interrupted task would be
    // declared dead.
    if (options.max_attempts < 1) options.max_attempts = 1;
    // The constructor is private, so std::make_shared cannot call it.
    std::shared_ptr<TaskQueue> queue(new TaskQueue(std::move(options)));
    auto& opts = queue->options_;

    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(opts.db_path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails. Its message has to be
        // copied before the close, and db_ is still null, so the destructor does not close it a
        // second time.
        Error error{open_error_code(rc),
                    fmt::format("open {}: {}", opts.db_path.string(), db ? sqlite3_errmsg(db) : sqlite3_errstr(rc))};
        sqlite3_close(db);
        return std::unexpected(std::move(error));
    }
    queue->db_ = db;
    sqlite3_extended_result_codes(db, 1);
    // Set before the first statement, so that switching to WAL already waits for another holder of
    // the file.
    sqlite3_busy_timeout(db, opts.busy_timeout_ms);

    std::string error;
    rc = exec_raw(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", &error);
    if (rc == SQLITE_OK) rc = exec_raw(db, std::string(kSchema).c_str(), &error);
    if (rc == SQLITE_OK) {
        // A damaged page behind a good header only shows on a check; the file is small.
        sqlite3_stmt* check = nullptr;
        // The check reports damage as a row of text while the step itself succeeds, so anything
        // but "ok" is turned into SQLITE_CORRUPT by hand. The argument 1 stops it at the first
        // problem.
        rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &check, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(check);
            if (rc == SQLITE_ROW) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
                if (text == nullptr || std::string_view(text) != "ok") {
                    error = fmt::format("integrity check: {}", text ? text : "(null)");
                    rc = SQLITE_CORRUPT;
                } else {
                    rc = SQLITE_OK;
                }
            } else if (rc != SQLITE_DONE) {
                error = sqlite3_errmsg(db);
            } else {
                rc = SQLITE_OK;
            }
        } else {
            error = sqlite3_errmsg(db);
        }
        // Also reached when the prepare failed; finalizing a null statement does nothing.
        sqlite3_finalize(check);
    }
    if (rc == SQLITE_OK) {
        // Tasks that were running when the process ended run again, unless they already used
        // their last attempt (a task that kills the process must not loop forever).
        const auto recover = fmt::format(
            "UPDATE tasks SET state='dead', last_error='interrupted {} times' WHERE state='running' AND attempts >= {};"
            "UPDATE tasks SET state='pending' WHERE state='running';",
            opts.max_attempts, opts.max_attempts);
        // The order of the two updates matters: the first takes out the exhausted tasks, and the
        // second returns whatever is still 'running'. With max_attempts 3, a task at 3 attempts
        // becomes dead and one at 2 becomes pending.
        rc = exec_raw(db, recover.c_str(), &error);
    }
    if (rc == SQLITE_OK) {
        // Dead letters of an earlier run that are past their day go at once.
        std::lock_guard lock(queue->mutex_);
        // A failed prune is only logged and does not keep the queue from opening.
        queue->prune_dead_locked(queue->now());
    }
    if (rc != SQLITE_OK) {
        // The destructor closes the connection.
        return fail_text(open_error_code(rc), fmt::format("{}: {}", opts.db_path.string(), error));
    }
    return queue;
}

TaskQueue::~TaskQueue() {
    // sqlite3_close refuses while a statement is still open, so all of them must be finalized by
    // now.
    if (db_ != nullptr) sqlite3_close(db_);
}

Result<QueueCounts> TaskQueue::counts() {
    std::lock_guard lock(mutex_);
    if (db_ == nullptr) return fail("task queue closed");
    auto q = Statement::prepare(db_, "SELECT state, COUNT(*) FROM tasks GROUP BY state");
    if (!q) return std::unexpected(q.error());
    // A state without rows gets no group from the query and keeps its 0. A state word that
    // TaskState does not know is skipped.
    QueueCounts c;
    auto walked = for_each_row(*q, [&](const Statement& row) {
        auto text = row.column_text(0);
        auto n = row.column_int(1);
        if (!text || !n) return;
        const auto state = json::enum_of_word<TaskState>(*text);
        if (!state) return;
        switch (*state) {
            case TaskState::pending: c.pending = static_cast<std::uint64_t>(*n); break;
            case TaskState::running: c.running = static_cast<std::uint64_t>(*n); break;
            case TaskState::dead: c.dead = static_cast<std::uint64_t>(*n); break;
        }
    });
    if (!walked) return std::unexpected(walked.error());
    return c;
}

Result<std::vector<std::pair<std::string, std::string>>> TaskQueue::dead_letters() {
    std::lock_guard lock(mutex_);
    if (db_ == nullptr) return fail("task queue closed");
    // Ordered by submission, not by time of death. A key can appear more than once, because it may
    // be submitted again after it was dead-lettered.
    auto q = Statement::prepare(db_, "SELECT key, last_error FROM tasks WHERE state = 'dead' ORDER BY id");
    if (!q) return std::unexpected(q.error());
    std::vector<std::pair<std::string, std::string>> out;
    auto walked = for_each_row(*q, [&](const Statement& row) {
        auto key = row.column_text(0);
        auto error = row.column_text(1);
        if (key && error) out.emplace_back(std::move(*key), std::move(*error));
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

}  // namespace qm::core
