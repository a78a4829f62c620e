#include "core/sqlite/task_queue.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cassert>
#include <exception>
#include <thread>

#include "core/log/logger.hpp"
#include "core/sqlite/sql_statement.hpp"
#include "records/json_codec.hpp"

namespace qm::core {

namespace {

// The log target keeps its first name, so existing log filters still match.
constexpr std::string_view kLog = "quillmere_lib::media::task_queue";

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
std::span<const std::string_view> json_words(json::Tag<TaskState>) {
    static constexpr std::string_view words[] = {"pending", "running", "dead"};
    return words;
}

// Only a damaged file is the kind the caller may answer by deleting it.
ErrorCode open_error_code(int rc) {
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
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        *error = message != nullptr ? message : sqlite3_errstr(rc);
    }
    sqlite3_free(message);
    return rc;
}

Result<void> delete_task(sqlite3* db, std::int64_t id) {
    auto del = Statement::prepare(db, "DELETE FROM tasks WHERE id = ?1");
    if (!del) return std::unexpected(del.error());
    if (auto r = del->bind_int(1, id); !r) return r;
    if (auto r = del->run(); !r) return r;
    auto tags = Statement::prepare(db, "DELETE FROM task_tags WHERE task_id = ?1");
    if (!tags) return std::unexpected(tags.error());
    if (auto r = tags->bind_int(1, id); !r) return r;
    return tags->run();
}

}  // namespace

std::int64_t system_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string_view event_kind_name(TaskEvent::Kind kind) {
    switch (kind) {
        case TaskEvent::Kind::submitted: return "submitted";
        case TaskEvent::Kind::started: return "started";
        case TaskEvent::Kind::completed: return "completed";
        case TaskEvent::Kind::failed: return "failed";
        case TaskEvent::Kind::cancelled: return "cancelled";
        case TaskEvent::Kind::expired: return "expired";
        case TaskEvent::Kind::dead_lettered: return "dead_lettered";
        case TaskEvent::Kind::lagged: return "lagged";
        case TaskEvent::Kind::closed: return "closed";
    }
    return "unknown";
}

void TaskContext::report_progress(double fraction, std::string message) {
    progress_ = std::clamp(fraction, 0.0, 1.0);
    message_ = std::move(message);
}

void TaskContext::add_io(std::uint64_t read, std::uint64_t written) {
    read_ += read;
    written_ += written;
}

// ---- EventReceiver ----

void EventReceiver::push(const TaskEvent& event) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (events_.size() >= capacity_) {
            ++missed_;
            return;
        }
        // The lag marker goes where the lost events were, before anything newer.
        if (missed_ > 0) {
            events_.push_back(TaskEvent{TaskEvent::Kind::lagged, {}, {}, false, missed_});
            missed_ = 0;
        }
        events_.push_back(event);
    }
    cv_.notify_one();
}

void EventReceiver::close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (missed_ > 0) {
            events_.push_back(TaskEvent{TaskEvent::Kind::lagged, {}, {}, false, missed_});
            missed_ = 0;
        }
        events_.push_back(TaskEvent{TaskEvent::Kind::closed, {}, {}, false, 0});
        closed_ = true;
    }
    cv_.notify_all();
}

std::optional<TaskEvent> EventReceiver::recv(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !events_.empty() || missed_ > 0 || closed_; })) return std::nullopt;
    if (!events_.empty()) {
        TaskEvent event = std::move(events_.front());
        events_.pop_front();
        if (event.kind == TaskEvent::Kind::closed) events_.push_back(event);  // stays closed
        return event;
    }
    if (missed_ > 0) {
        TaskEvent lag{TaskEvent::Kind::lagged, {}, {}, false, missed_};
        missed_ = 0;
        return lag;
    }
    return TaskEvent{TaskEvent::Kind::closed, {}, {}, false, 0};
}

// ---- TaskQueue ----

Result<std::shared_ptr<TaskQueue>> TaskQueue::open(QueueOptions options) {
    if (options.max_concurrency == 0) options.max_concurrency = 1;
    if (options.max_attempts < 1) options.max_attempts = 1;
    std::shared_ptr<TaskQueue> queue(new TaskQueue(std::move(options)));
    auto& opts = queue->options_;

    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(opts.db_path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        Error error{open_error_code(rc),
                    fmt::format("open {}: {}", opts.db_path.string(), db ? sqlite3_errmsg(db) : sqlite3_errstr(rc))};
        sqlite3_close(db);
        return std::unexpected(std::move(error));
    }
    queue->db_ = db;
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, opts.busy_timeout_ms);

    std::string error;
    rc = exec_raw(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", &error);
    if (rc == SQLITE_OK) rc = exec_raw(db, std::string(kSchema).c_str(), &error);
    if (rc == SQLITE_OK) {
        // A damaged page behind a good header only shows on a check; the file is small.
        sqlite3_stmt* check = nullptr;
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
        sqlite3_finalize(check);
    }
    if (rc == SQLITE_OK) {
        // Tasks that were running when the process ended run again, unless they already used
        // their last attempt (a task that kills the process must not loop forever).
        const auto recover = fmt::format(
            "UPDATE tasks SET state='dead', last_error='interrupted {} times' WHERE state='running' AND attempts >= {};"
            "UPDATE tasks SET state='pending' WHERE state='running';",
            opts.max_attempts, opts.max_attempts);
        rc = exec_raw(db, recover.c_str(), &error);
    }
    if (rc == SQLITE_OK) {
        // Dead letters of an earlier run that are past their day go at once.
        std::lock_guard lock(queue->mutex_);
        queue->prune_dead_locked(queue->now());
    }
    if (rc != SQLITE_OK) {
        // The destructor closes the connection.
        return fail_text(open_error_code(rc), fmt::format("{}: {}", opts.db_path.string(), error));
    }
    return queue;
}

TaskQueue::~TaskQueue() {
    if (db_ != nullptr) sqlite3_close(db_);
}

std::int64_t TaskQueue::now() const { return options_.clock ? options_.clock() : system_clock_ms(); }

bool TaskQueue::has_module(std::string_view name) const {
    return std::any_of(options_.modules.begin(), options_.modules.end(), [&](const QueueModule& m) { return m.name == name; });
}

const TaskExecutor* TaskQueue::executor_for(const std::string& module, const std::string& type) const {
    for (const auto& m : options_.modules) {
        if (m.name != module) continue;
        auto it = m.executors.find(type);
        return it == m.executors.end() ? nullptr : &it->second;
    }
    return nullptr;
}

unsigned TaskQueue::group_limit(const std::string& group) const {
    auto it = limits_.find(group);
    return it == limits_.end() ? options_.max_concurrency : it->second;
}

Result<SubmitOutcome> TaskQueue::submit(std::string_view module, const TaskSubmission& s) {
    auto outcomes = submit_all(module, std::span<const TaskSubmission>(&s, 1));
    if (!outcomes) return std::unexpected(outcomes.error());
    return outcomes->front();
}

Result<std::vector<SubmitOutcome>> TaskQueue::submit_all(std::string_view module,
                                                         std::span<const TaskSubmission> submissions) {
    for (const auto& s : submissions)
        if (executor_for(std::string(module), s.type) == nullptr)
            return fail("task queue: no executor for module {} type {}", module, s.type);
    std::unique_lock lock(mutex_);
    if (closed_ || db_ == nullptr) return fail("task queue closed");
    std::vector<SubmitOutcome> outcomes;
    {
        auto tx = Transaction::begin(db_, "BEGIN IMMEDIATE");
        if (!tx) return std::unexpected(tx.error());
        for (const auto& s : submissions) {
            auto stored = insert_locked(module, s);
            if (!stored) return std::unexpected(stored.error());  // rolled back: none of them queued
            outcomes.push_back(*stored);
        }
        if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    }
    bool any = false;
    for (std::size_t i = 0; i < submissions.size(); ++i) {
        if (outcomes[i] != SubmitOutcome::accepted) continue;
        any = true;
        broadcast(TaskEvent{TaskEvent::Kind::submitted, submissions[i].key, {}, false, 0});
    }
    if (!any) return outcomes;
    ++generation_;
    lock.unlock();
    cv_.notify_all();
    return outcomes;
}

// Every statement here is finalized before the caller lets the lock go: a finalize beside another
// thread's prepare once broke the connection's list of statements (SQLite then wrote into freed
// memory, which crashed the indexing minutes later elsewhere). The serialized open is the second
// guard; the lock is the one the code relies on.
Result<SubmitOutcome> TaskQueue::insert_locked(std::string_view module, const TaskSubmission& s) {
    {
        auto find = Statement::prepare(
            db_, "SELECT 1 FROM tasks WHERE module = ?1 AND key = ?2 AND state IN ('pending','running') LIMIT 1");
        if (!find) return std::unexpected(find.error());
        if (auto r = find->bind_text(1, module); !r) return std::unexpected(r.error());
        if (auto r = find->bind_text(2, s.key); !r) return std::unexpected(r.error());
        auto row = find->step();
        if (!row) return std::unexpected(row.error());
        if (*row) return SubmitOutcome::already_queued;
    }
    const std::int64_t t = now();
    auto ins = Statement::prepare(
        db_,
        "INSERT INTO tasks(module, type, key, label, grp, class_word, priority, payload, read_bytes, write_bytes,"
        " state, attempts, next_run_ms, created_ms) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,'pending',0,?11,?11)");
    if (!ins) return std::unexpected(ins.error());
    Result<void> bound;
    bound = ins->bind_text(1, module);
    if (bound) bound = ins->bind_text(2, s.type);
    if (bound) bound = ins->bind_text(3, s.key);
    if (bound) bound = ins->bind_text(4, s.label);
    if (bound) bound = ins->bind_text(5, s.group);
    if (bound) bound = ins->bind_text(6, s.class_word);
    if (bound) bound = ins->bind_int(7, s.priority);
    if (bound) bound = ins->bind_text(8, s.payload);
    if (bound) bound = ins->bind_int(9, static_cast<std::int64_t>(s.expected_read_bytes));
    if (bound) bound = ins->bind_int(10, static_cast<std::int64_t>(s.expected_write_bytes));
    if (bound) bound = ins->bind_int(11, t);
    if (bound) bound = ins->run();
    if (!bound) return std::unexpected(bound.error());
    const std::int64_t id = sqlite3_last_insert_rowid(db_);
    for (const auto& [name, value] : s.tags) {
        auto tag = Statement::prepare(db_, "INSERT INTO task_tags(task_id, name, value) VALUES(?1, ?2, ?3)");
        if (!tag) return std::unexpected(tag.error());
        Result<void> r = tag->bind_int(1, id);
        if (r) r = tag->bind_text(2, name);
        if (r) r = tag->bind_text(3, value);
        if (r) r = tag->run();
        if (!r) return std::unexpected(r.error());
    }
    return SubmitOutcome::accepted;
}

void TaskQueue::set_group_limit(const std::string& group, unsigned limit) {
    {
        std::lock_guard lock(mutex_);
        limits_[group] = limit;
        ++generation_;
    }
    cv_.notify_all();
}

void TaskQueue::set_tag_held(const std::string& name, const std::string& value, bool held) {
    {
        std::lock_guard lock(mutex_);
        if (held) held_tags_.emplace(name, value);
        else held_tags_.erase({name, value});
        ++generation_;
    }
    cv_.notify_all();
}

void TaskQueue::wake() {
    {
        std::lock_guard lock(mutex_);
        ++generation_;
    }
    cv_.notify_all();
}

Result<std::size_t> TaskQueue::cancel_by_tag(std::string_view name, std::string_view value) {
    std::lock_guard lock(mutex_);
    if (closed_ || db_ == nullptr) return fail("task queue closed");
    std::vector<std::pair<std::int64_t, std::string>> victims;
    {
        auto q = Statement::prepare(db_,
                                        "SELECT t.id, t.key FROM tasks t JOIN task_tags g ON g.task_id = t.id"
                                        " WHERE g.name = ?1 AND g.value = ?2 AND t.state = 'pending' ORDER BY t.id");
        if (!q) return std::unexpected(q.error());
        if (auto r = q->bind_text(1, name); !r) return std::unexpected(r.error());
        if (auto r = q->bind_text(2, value); !r) return std::unexpected(r.error());
        auto walked = for_each_row(*q, [&](const Statement& row) -> Result<void> {
            auto id = row.column_int(0);
            auto key = row.column_text(1);
            if (!id || !key) return fail("task queue: bad row");
            victims.emplace_back(*id, std::move(*key));
            return {};
        });
        if (!walked) return std::unexpected(walked.error());
    }
    auto tx = Transaction::begin(db_, "BEGIN IMMEDIATE");
    if (!tx) return std::unexpected(tx.error());
    for (const auto& [id, key] : victims) {
        if (auto r = delete_task(db_, id); !r) return std::unexpected(r.error());
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    for (const auto& [id, key] : victims) broadcast(TaskEvent{TaskEvent::Kind::cancelled, key, {}, false, 0});
    return victims.size();
}

Result<bool> TaskQueue::is_live(std::string_view module, std::string_view key) {
    std::lock_guard lock(mutex_);
    if (db_ == nullptr) return fail("task queue closed");
    auto find = Statement::prepare(
        db_, "SELECT 1 FROM tasks WHERE module = ?1 AND key = ?2 AND state IN ('pending','running') LIMIT 1");
    if (!find) return std::unexpected(find.error());
    if (auto r = find->bind_text(1, module); !r) return std::unexpected(r.error());
    if (auto r = find->bind_text(2, key); !r) return std::unexpected(r.error());
    return find->step();
}

std::optional<std::string> TaskQueue::start_refusal() const {
    std::lock_guard lock(mutex_);
    return start_refusal_;
}

std::shared_ptr<EventReceiver> TaskQueue::subscribe() {
    auto receiver = std::make_shared<EventReceiver>(options_.event_capacity);
    bool closed;
    {
        std::lock_guard lock(mutex_);
        closed = closed_;
        if (!closed) {
            std::lock_guard l(listeners_mutex_);
            listeners_.push_back(receiver);
        }
    }
    if (closed) receiver->close();
    return receiver;
}

void TaskQueue::broadcast(const TaskEvent& event) {
    std::lock_guard lock(listeners_mutex_);
    std::erase_if(listeners_, [&](const std::weak_ptr<EventReceiver>& weak) {
        auto receiver = weak.lock();
        if (!receiver) return true;
        receiver->push(event);
        return false;
    });
}

void TaskQueue::expire_locked(std::int64_t now_ms) {
    std::vector<std::pair<std::int64_t, std::string>> victims;
    auto q = Statement::prepare(db_, "SELECT id, key FROM tasks WHERE state = 'pending' AND created_ms <= ?1");
    if (!q || !q->bind_int(1, now_ms - options_.expiry.count())) return;
    // A failed read expires what it found; the next pass reads again.
    auto walked = for_each_row(*q, [&](const Statement& row) {
        auto id = row.column_int(0);
        auto key = row.column_text(1);
        if (id && key) victims.emplace_back(*id, std::move(*key));
    });
    if (!walked) log::warn(kLog, "[TaskQueue] reading expired tasks failed: {}", walked.error().message);
    for (const auto& [id, key] : victims) {
        if (auto r = delete_task(db_, id); !r) {
            log::warn(kLog, "[TaskQueue] expire failed for {}: {}", key, r.error().message);
            continue;
        }
        broadcast(TaskEvent{TaskEvent::Kind::expired, key, {}, false, 0});
    }
}

void TaskQueue::prune_dead_locked(std::int64_t now_ms) {
    std::vector<std::int64_t> ids;
    {
        auto q = Statement::prepare(db_, "SELECT id FROM tasks WHERE state = 'dead' AND created_ms <= ?1");
        if (!q || !q->bind_int(1, now_ms - options_.expiry.count())) return;
        auto walked = for_each_row(*q, [&](const Statement& row) {
            if (auto id = row.column_int(0)) ids.push_back(*id);
        });
        if (!walked) log::warn(kLog, "[TaskQueue] reading dead letters failed: {}", walked.error().message);
    }
    if (ids.empty()) return;
    auto tx = Transaction::begin(db_, "BEGIN IMMEDIATE");
    if (!tx) return;
    for (const std::int64_t id : ids) {
        if (auto r = delete_task(db_, id); !r) {
            log::warn(kLog, "[TaskQueue] pruning dead letters failed: {}", r.error().message);
            return;  // the transaction rolls back; the next pass tries again
        }
    }
    if (auto r = tx->commit(); !r) {
        log::warn(kLog, "[TaskQueue] pruning dead letters failed: {}", r.error().message);
        return;
    }
    log::debug(kLog, "[TaskQueue] pruned {} dead-lettered tasks older than a day", ids.size());
}

std::optional<TaskQueue::Picked> TaskQueue::pick_locked(std::int64_t now_ms, std::int64_t* next_due) {
    std::string sql = "SELECT id, module, type, key, grp, payload, attempts, next_run_ms FROM tasks WHERE state = 'pending'";
    for (std::size_t i = 0; i < held_tags_.size(); ++i)
        sql += fmt::format(" AND id NOT IN (SELECT task_id FROM task_tags WHERE name = ?{} AND value = ?{})", 2 * i + 1,
                           2 * i + 2);
    sql += " ORDER BY priority DESC, id";
    auto q = Statement::prepare(db_, sql);
    if (!q) {
        log::warn(kLog, "[TaskQueue] pick failed: {}", q.error().message);
        return std::nullopt;
    }
    int index = 1;
    for (const auto& [name, value] : held_tags_) {
        Result<void> bound = q->bind_text(index++, name);
        if (bound) bound = q->bind_text(index++, value);
        if (!bound) {
            log::warn(kLog, "[TaskQueue] pick failed: {}", bound.error().message);
            return std::nullopt;
        }
    }
    std::optional<Picked> picked;
    auto walked = for_each_row(*q, [&](const Statement& row) -> Result<RowWalk> {
        auto due = row.column_int(7);
        auto group = row.column_text(4);
        if (!due || !group) return RowWalk::next;
        if (*due > now_ms) {
            *next_due = std::min(*next_due, *due);
            return RowWalk::next;
        }
        if (running_by_group_[*group] >= group_limit(*group)) return RowWalk::next;
        auto id = row.column_int(0);
        auto module = row.column_text(1);
        auto type = row.column_text(2);
        auto key = row.column_text(3);
        auto payload = row.column_text(5);
        auto attempts = row.column_int(6);
        if (!id || !module || !type || !key || !payload || !attempts) return RowWalk::next;
        Picked& p = picked.emplace();
        p.id = *id;
        p.module = std::move(*module);
        p.type = std::move(*type);
        p.key = std::move(*key);
        p.group = std::move(*group);
        p.payload = std::move(*payload);
        p.attempts = static_cast<int>(*attempts) + 1;
        return RowWalk::stop;
    });
    if (!walked) {
        log::warn(kLog, "[TaskQueue] pick failed: {}", walked.error().message);
        return std::nullopt;
    }
    if (!picked) return std::nullopt;
    q->reset();
    auto mark = Statement::prepare(db_, "UPDATE tasks SET state = 'running', attempts = ?2 WHERE id = ?1");
    Result<void> r = mark ? mark->bind_int(1, picked->id) : Result<void>(std::unexpected(mark.error()));
    if (r) r = mark->bind_int(2, picked->attempts);
    if (r) r = mark->run();
    if (!r) {
        log::warn(kLog, "[TaskQueue] cannot start {}: {}", picked->key, r.error().message);
        start_refusal_ = r.error().message;
        return std::nullopt;
    }
    start_refusal_.reset();
    return picked;
}

void TaskQueue::finish(const Picked& task, const Result<void>& outcome, bool stopping) {
    const std::int64_t t = now();
    auto update = [&](std::string_view sql, auto&&... binds) -> Result<void> {
        auto st = Statement::prepare(db_, sql);
        if (!st) return std::unexpected(st.error());
        int index = 1;
        Result<void> r;
        auto bind_one = [&](const auto& v) {
            if (!r) return;
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_integral_v<V>) r = st->bind_int(index++, static_cast<std::int64_t>(v));
            else r = st->bind_text(index++, v);
        };
        (bind_one(binds), ...);
        if (r) r = st->run();
        return r;
    };
    Result<void> stored;
    if (outcome) {
        stored = delete_task(db_, task.id);
        if (stored) log::debug(kLog, "[TaskQueue] {} completed (attempt {})", task.key, task.attempts);
        broadcast(TaskEvent{TaskEvent::Kind::completed, task.key, {}, false, 0});
    } else if (stopping) {
        // Interrupted by the shutdown: not the task's fault, so the attempt does not count.
        stored = update("UPDATE tasks SET state = 'pending', attempts = ?2 WHERE id = ?1", task.id, task.attempts - 1);
    } else {
        const std::string& error = outcome.error().message;
        auto created = [&]() -> std::int64_t {
            auto st = Statement::prepare(db_, "SELECT created_ms FROM tasks WHERE id = ?1");
            if (!st || !st->bind_int(1, task.id)) return t;
            auto row = st->step();
            if (!row || !*row) return t;
            auto v = st->column_int(0);
            return v ? *v : t;
        }();
        const bool expired = created + options_.expiry.count() <= t;
        if (task.attempts >= options_.max_attempts) {
            stored = update("UPDATE tasks SET state = 'dead', last_error = ?2 WHERE id = ?1", task.id, error);
            broadcast(TaskEvent{TaskEvent::Kind::failed, task.key, error, false, 0});
            broadcast(TaskEvent{TaskEvent::Kind::dead_lettered, task.key, error, false, 0});
            log::warn(kLog, "[TaskQueue] {} dead-lettered after {} attempts: {}", task.key, task.attempts, error);
        } else if (expired) {
            stored = delete_task(db_, task.id);
            broadcast(TaskEvent{TaskEvent::Kind::failed, task.key, error, false, 0});
            broadcast(TaskEvent{TaskEvent::Kind::expired, task.key, {}, false, 0});
        } else {
            std::int64_t backoff = options_.first_backoff.count();
            for (int i = 1; i < task.attempts && backoff < options_.max_backoff.count(); ++i) backoff *= 2;
            backoff = std::min<std::int64_t>(backoff, options_.max_backoff.count());
            stored = update("UPDATE tasks SET state = 'pending', next_run_ms = ?2, last_error = ?3 WHERE id = ?1", task.id,
                            t + backoff, error);
            broadcast(TaskEvent{TaskEvent::Kind::failed, task.key, error, true, 0});
        }
    }
    if (!stored) log::warn(kLog, "[TaskQueue] cannot record the outcome of {}: {}", task.key, stored.error().message);
}

void TaskQueue::worker_loop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        std::int64_t next_due = INT64_MAX;
        std::optional<Picked> picked;
        const std::uint64_t seen = generation_;
        if (running_ < options_.max_concurrency) {
            const std::int64_t t = now();
            expire_locked(t);
            prune_dead_locked(t);
            picked = pick_locked(t, &next_due);
        }
        if (!picked) {
            auto wait = std::chrono::milliseconds(1000);
            if (next_due != INT64_MAX) {
                wait = std::clamp(std::chrono::milliseconds(next_due - now()), std::chrono::milliseconds(1), wait);
            }
            cv_.wait_for(lock, stop, wait, [&] { return generation_ != seen; });
            continue;
        }
        ++running_;
        ++running_by_group_[picked->group];
        // pick_locked skips a group at its limit and the loop only picks below the queue-wide
        // maximum; a limit lowered later lets the running tasks finish above it, but a start never does.
        assert(running_ <= options_.max_concurrency);
        assert(running_by_group_[picked->group] <= group_limit(picked->group));
        log::debug(kLog, "[TaskQueue] {} started (attempt {})", picked->key, picked->attempts);
        broadcast(TaskEvent{TaskEvent::Kind::started, picked->key, {}, false, 0});
        const TaskExecutor* executor = executor_for(picked->module, picked->type);
        lock.unlock();

        Result<void> outcome;
        if (executor == nullptr) {
            outcome = fail("no executor for type {}", picked->type);
        } else {
            TaskContext context(picked->key, picked->payload, picked->attempts, stop);
            try {
                outcome = (*executor)(context);
            } catch (const std::exception& e) {
                outcome = fail("task panicked: {}", e.what());
            } catch (...) {
                outcome = fail("task panicked");
            }
        }

        lock.lock();
        finish(*picked, outcome, !outcome && stop.stop_requested());
        assert(running_ > 0 && running_by_group_[picked->group] > 0);
        --running_;
        --running_by_group_[picked->group];
        ++generation_;
        cv_.notify_all();
    }
}

void TaskQueue::run(std::stop_token stop) {
    {
        std::vector<std::jthread> workers;
        for (unsigned i = 0; i < options_.max_concurrency; ++i) {
            workers.emplace_back([this, stop, i] {
                if (options_.on_worker_start) options_.on_worker_start(i);
                worker_loop(stop);
            });
        }
        // jthreads would request their own stop on join; the caller's token is the one that counts.
        for (auto& w : workers) w.join();
    }
    std::vector<std::shared_ptr<EventReceiver>> receivers;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        if (db_ != nullptr) {
            sqlite3_close(db_);
            db_ = nullptr;
        }
        std::lock_guard l(listeners_mutex_);
        for (auto& weak : listeners_)
            if (auto r = weak.lock()) receivers.push_back(std::move(r));
        listeners_.clear();
    }
    for (auto& r : receivers) r->close();
}

Result<QueueCounts> TaskQueue::counts() {
    std::lock_guard lock(mutex_);
    if (db_ == nullptr) return fail("task queue closed");
    auto q = Statement::prepare(db_, "SELECT state, COUNT(*) FROM tasks GROUP BY state");
    if (!q) return std::unexpected(q.error());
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
