// The running side of task_queue.hpp: the next due task picked within the group limits and held
// tags, run on a worker, and its outcome recorded (done, retried later, or dead-lettered).
#include <sqlite3.h>

#include <algorithm>
#include <cassert>
#include <exception>
#include <thread>

#include "core/log/logger.hpp"
#include "core/sqlite/sql_statement.hpp"
#include "core/sqlite/task_queue.hpp"
#include "core/sqlite/task_queue_parts.hpp"

namespace qm::core {

namespace {

// The log target keeps its first name, so existing log filters still match.
constexpr std::string_view kLog = "quillmere_lib::media::task_queue";

}  // namespace

using task_rows::delete_task;

// Returns the first pending task that may run now, already marked running in the table, or nullopt
// when none qualifies or a statement fails. The caller holds mutex_, as the walk relies on
// held_tags_ and running_by_group_. next_due is only ever lowered, so it must come in as a
// ceiling; worker_loop passes INT64_MAX.
std::optional<TaskQueue::Picked> TaskQueue::pick_locked(std::int64_t now_ms, std::int64_t* next_due) {
    std::string sql = "SELECT id, module, type, key, grp, payload, attempts, next_run_ms FROM tasks WHERE state = 'pending'";
    // Each held tag adds one exclusion with its own pair of parameters: the first takes ?1 and ?2,
    // the second ?3 and ?4. The bind loop below counts up through the same numbers, so held_tags_
    // must not change size in between.
    for (std::size_t i = 0; i < held_tags_.size(); ++i)
        sql += fmt::format(" AND id NOT IN (SELECT task_id FROM task_tags WHERE name = ?{} AND value = ?{})", 2 * i + 1,
                           2 * i + 2);
    // Rows not yet due are not filtered out in SQL, because the walk needs them to work out
    // next_due.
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
        // No due time is noted for a task held back by its group: a finishing task is what frees
        // it, and that wakes worker_loop through generation_.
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
        // Counts the run about to start: a row with 0 stored attempts is picked as attempt 1, and
        // the UPDATE below stores that 1.
        p.attempts = static_cast<int>(*attempts) + 1;
        return RowWalk::stop;
    });
    if (!walked) {
        log::warn(kLog, "[TaskQueue] pick failed: {}", walked.error().message);
        return std::nullopt;
    }
    if (!picked) return std::nullopt;
    // The walk stopped on a live row; the reset ends that read before the same connection writes
    // to the table.
    q->reset();
    auto mark = Statement::prepare(db_, "UPDATE tasks SET state = 'running', attempts = ?2 WHERE id = ?1");
    Result<void> r = mark ? mark->bind_int(1, picked->id) : Result<void>(std::unexpected(mark.error()));
    if (r) r = mark->bind_int(2, picked->attempts);
    if (r) r = mark->run();
    if (!r) {
        log::warn(kLog, "[TaskQueue] cannot start {}: {}", picked->key, r.error().message);
        // Kept until a later task is marked successfully. The caller gets no task here, so nothing
        // runs that the table does not show as running.
        start_refusal_ = r.error().message;
        return std::nullopt;
    }
    start_refusal_.reset();
    return picked;
}

// Called with mutex_ held. Success deletes the row, an interrupted run goes back to pending, and a
// failure is dead-lettered, dropped as expired or rescheduled. The running counters are left to
// worker_loop.
void TaskQueue::finish(const Picked& task, const Result<void>& outcome, bool stopping) {
    const std::int64_t t = now();
    // Binds the arguments to ?1, ?2 and so on in the order passed, integers as integers and the
    // rest as text. After a failed bind the remaining ones and the run are skipped, and that first
    // error is returned.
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
        // An unreadable creation time falls back to t, so with a positive expiry the task does not
        // count as expired.
        auto created = [&]() -> std::int64_t {
            auto st = Statement::prepare(db_, "SELECT created_ms FROM tasks WHERE id = ?1");
            if (!st || !st->bind_int(1, task.id)) return t;
            auto row = st->step();
            if (!row || !*row) return t;
            auto v = st->column_int(0);
            return v ? *v : t;
        }();
        const bool expired = created + options_.expiry.count() <= t;
        // Tested before expiry: a task that meets both conditions is kept as dead with its error,
        // not deleted.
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
            // Doubles once for each attempt after the first and stops at the maximum, which also
            // keeps the product from growing without bound. With a first backoff of 1000 ms and a
            // maximum of 5000, attempts 1 to 4 wait 1000, 2000, 4000 and 5000 ms.
            for (int i = 1; i < task.attempts && backoff < options_.max_backoff.count(); ++i) backoff *= 2;
            backoff = std::min<std::int64_t>(backoff, options_.max_backoff.count());
            stored = update("UPDATE tasks SET state = 'pending', next_run_ms = ?2, last_error = ?3 WHERE id = ?1", task.id,
                            t + backoff, error);
            broadcast(TaskEvent{TaskEvent::Kind::failed, task.key, error, true, 0});
        }
    }
    if (!stored) log::warn(kLog, "[TaskQueue] cannot record the outcome of {}: {}", task.key, stored.error().message);
}

// Holds mutex_ for the whole loop except while waiting and while the executor runs, so picking,
// counting and recording are never interleaved between workers.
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
                // A task due in 300 ms gives a 300 ms wait, one due in 5 s is capped at 1 s. The
                // lower bound covers a due time that passed since the pick.
                wait = std::clamp(std::chrono::milliseconds(next_due - now()), std::chrono::milliseconds(1), wait);
            }
            cv_.wait_for(lock, stop, wait, [&] { return generation_ != seen; });
            continue;
        }
        // Counted before the lock is released, so the next worker to pick already sees this slot
        // as taken.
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
            // An exception becomes an ordinary failure with the usual retries; one that escaped
            // the thread function would end the process.
            try {
                outcome = (*executor)(context);
            } catch (const std::exception& e) {
                outcome = fail("task panicked: {}", e.what());
            } catch (...) {
                outcome = fail("task panicked");
            }
        }

        lock.lock();
        // A failure seen after the stop request is treated as an interruption, while a task that
        // still succeeded is recorded as done.
        finish(*picked, outcome, !outcome && stop.stop_requested());
        assert(running_ > 0 && running_by_group_[picked->group] > 0);
        --running_;
        --running_by_group_[picked->group];
        // Changes the value the waiting workers compare, so they pick again now that a slot in the
        // queue and in the group is free.
        ++generation_;
        cv_.notify_all();
    }
}

// Blocks until every worker has ended. Only then is the database closed, since a worker still
// needs it to record its last outcome.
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
    // Closed after both locks are released, so close() never runs under them.
    for (auto& r : receivers) r->close();
}

}  // namespace qm::core
