/*
 * Takes tasks into the queue's SQLite file, finds and removes them by tag or age, and sends each
 * change to the listeners. Database work happens under mutex_, and helpers ending in _locked
 * expect the caller to hold it. Where events are sent, mutex_ is taken first, then
 * listeners_mutex_, then the receiver's own lock, so new code must keep that order. A change that
 * may let a task start bumps generation_ under mutex_ and then notifies cv_.
 */
#include "core/sqlite/task_queue.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cassert>
#include <exception>
#include <thread>

#include "core/log/logger.hpp"
#include "core/sqlite/sql_statement.hpp"
#include "core/sqlite/task_queue_parts.hpp"

namespace qm::core {

namespace {

// The log target keeps its first name, so existing log filters still match.
constexpr std::string_view kLog = "quillmere_lib::media::task_queue";

}  // namespace

using task_rows::delete_task;

std::int64_t system_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The fraction is kept within 0 to 1, so 1.7 is stored as 1.0 and -0.2 as 0.0. TaskContext has no
// lock of its own.
void TaskContext::report_progress(double fraction, std::string message) {
    progress_ = std::clamp(fraction, 0.0, 1.0);
    message_ = std::move(message);
}

// Takes increments, not totals: calls with (100, 0) and (50, 20) leave 150 read and 20 written.
void TaskContext::add_io(std::uint64_t read, std::uint64_t written) {
    read_ += read;
    written_ += written;
}

// Due times and expiry are all measured with this clock, so an injected one moves both together.
std::int64_t TaskQueue::now() const { return options_.clock ? options_.clock() : system_clock_ms(); }

bool TaskQueue::has_module(std::string_view name) const {
    return std::any_of(options_.modules.begin(), options_.modules.end(), [&](const QueueModule& m) { return m.name == name; });
}

// The first module with a matching name decides, even when it lacks the type. The pointer leads
// into options_.modules, and submit_all calls this before taking mutex_, so both rely on that list
// staying as open() left it.
const TaskExecutor* TaskQueue::executor_for(const std::string& module, const std::string& type) const {
    for (const auto& m : options_.modules) {
        if (m.name != module) continue;
        auto it = m.executors.find(type);
        return it == m.executors.end() ? nullptr : &it->second;
    }
    return nullptr;
}

// Call with mutex_ held, as it reads limits_. A stored 0 comes back as 0 and parks the group; only
// a group without an entry falls back to max_concurrency.
unsigned TaskQueue::group_limit(const std::string& group) const {
    auto it = limits_.find(group);
    return it == limits_.end() ? options_.max_concurrency : it->second;
}

Result<SubmitOutcome> TaskQueue::submit(std::string_view module, const TaskSubmission& s) {
    auto outcomes = submit_all(module, std::span<const TaskSubmission>(&s, 1));
    if (!outcomes) return std::unexpected(outcomes.error());
    // A successful submit_all returns one outcome per submission, so front() exists here.
    return outcomes->front();
}

Result<std::vector<SubmitOutcome>> TaskQueue::submit_all(std::string_view module,
                                                         std::span<const TaskSubmission> submissions) {
    // Types are checked before the lock and the transaction, so one unknown type refuses the whole
    // batch without touching the file.
    for (const auto& s : submissions)
        if (executor_for(std::string(module), s.type) == nullptr)
            return fail("task queue: no executor for module {} type {}", module, s.type);
    std::unique_lock lock(mutex_);
    if (closed_ || db_ == nullptr) return fail("task queue closed");
    std::vector<SubmitOutcome> outcomes;
    {
        // IMMEDIATE takes SQLite's write lock at the start, so a busy file shows up here and not
        // halfway through the inserts.
        auto tx = Transaction::begin(db_, "BEGIN IMMEDIATE");
        if (!tx) return std::unexpected(tx.error());
        for (const auto& s : submissions) {
            // The lookup inside sees rows this transaction has already added, so a key given twice
            // in one batch is accepted once and then already_queued.
            auto stored = insert_locked(module, s);
            if (!stored) return std::unexpected(stored.error());  // rolled back: none of them queued
            outcomes.push_back(*stored);
        }
        if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    }
    // Events wait until the commit has succeeded, so no listener hears of a task that was rolled
    // back. Holding mutex_ until they are sent keeps `submitted` ahead of anything that needs the
    // lock to pick the row.
    bool any = false;
    for (std::size_t i = 0; i < submissions.size(); ++i) {
        if (outcomes[i] != SubmitOutcome::accepted) continue;
        any = true;
        broadcast(TaskEvent{TaskEvent::Kind::submitted, submissions[i].key, {}, false, 0});
    }
    // A batch of nothing but duplicates added no work, so there is nobody to wake.
    if (!any) return outcomes;
    ++generation_;
    // Unlocking first lets a woken thread take mutex_ without blocking on this one.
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
        // A key is unique only within its module and only among live rows. A dead-lettered row
        // does not match, so its key can be submitted again and the old row stays beside the new
        // one.
        auto find = Statement::prepare(
            db_, "SELECT 1 FROM tasks WHERE module = ?1 AND key = ?2 AND state IN ('pending','running') LIMIT 1");
        if (!find) return std::unexpected(find.error());
        if (auto r = find->bind_text(1, module); !r) return std::unexpected(r.error());
        if (auto r = find->bind_text(2, s.key); !r) return std::unexpected(r.error());
        auto row = find->step();
        if (!row) return std::unexpected(row.error());
        if (*row) return SubmitOutcome::already_queued;
    }
    // One reading fills both next_run_ms and created_ms (?11 is used twice): the task is due at
    // once, and its expiry counts from the same moment.
    const std::int64_t t = now();
    auto ins = Statement::prepare(
        db_,
        "INSERT INTO tasks(module, type, key, label, grp, class_word, priority, payload, read_bytes, write_bytes,"
        " state, attempts, next_run_ms, created_ms) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,'pending',0,?11,?11)");
    if (!ins) return std::unexpected(ins.error());
    // Each step runs only if the one before it succeeded, so the first error is the one left in
    // `bound`.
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
    // Must be read before the tags go in, because each insert into task_tags changes the
    // connection's last rowid.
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

// Limits live in memory only: after the file is reopened, a group is back at max_concurrency until
// this is called again.
void TaskQueue::set_group_limit(const std::string& group, unsigned limit) {
    {
        std::lock_guard lock(mutex_);
        limits_[group] = limit;
        ++generation_;
    }
    cv_.notify_all();
}

// Holds are a set of name and value pairs, not a count: holding a pair twice and releasing it once
// frees it. They are not stored in the file either.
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

// Collects the matching pending tasks, deletes them in one transaction, then reports them. mutex_
// is held throughout, so a task found pending cannot be started before its row is gone. Running
// tasks are neither stopped nor counted.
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
            // An unreadable row ends the call before anything has been deleted.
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
    // Sent only after the commit: had a delete failed, every task would still be queued and no
    // event would have gone out.
    for (const auto& [id, key] : victims) broadcast(TaskEvent{TaskEvent::Kind::cancelled, key, {}, false, 0});
    return victims.size();
}

// Uses the same lookup as insert_locked, so true means that submitting this key now would answer
// already_queued. A dead-lettered key answers false.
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

// The queue keeps only a weak pointer, so the caller must hold on to the receiver; dropping it
// ends the subscription.
std::shared_ptr<EventReceiver> TaskQueue::subscribe() {
    auto receiver = std::make_shared<EventReceiver>(options_.event_capacity);
    bool closed;
    {
        std::lock_guard lock(mutex_);
        // closed_ is read and the receiver listed under one hold of mutex_, so the queue cannot
        // become closed between the two steps.
        closed = closed_;
        if (!closed) {
            std::lock_guard l(listeners_mutex_);
            listeners_.push_back(receiver);
        }
    }
    // A late subscriber gets `closed` from its first recv() instead of waiting for events that
    // will not come.
    if (closed) receiver->close();
    return receiver;
}

// Delivers the event and drops listeners that no longer exist in the same pass. A slow listener
// does not hold up the queue, since push() counts what does not fit instead of waiting.
void TaskQueue::broadcast(const TaskEvent& event) {
    std::lock_guard lock(listeners_mutex_);
    std::erase_if(listeners_, [&](const std::weak_ptr<EventReceiver>& weak) {
        auto receiver = weak.lock();
        if (!receiver) return true;
        receiver->push(event);
        return false;
    });
}

// Age runs from created_ms, not from the next due time, so waiting for a retry does not extend a
// task's life. With an expiry of 86,400,000 ms and a clock at 100,000,000, pending rows created at
// or before 13,600,000 go.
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
        // Each task is deleted on its own: a failure is logged and sends no event, and the
        // remaining ones still go.
        if (auto r = delete_task(db_, id); !r) {
            log::warn(kLog, "[TaskQueue] expire failed for {}: {}", key, r.error().message);
            continue;
        }
        broadcast(TaskEvent{TaskEvent::Kind::expired, key, {}, false, 0});
    }
}

// Removes dead-lettered rows in one transaction and sends no events. The age again counts from
// submission: a task that died 23 hours after it was submitted is kept for one more hour under a
// 24-hour expiry.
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
    // With nothing to prune, the pass ends without asking for the file's write lock.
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

}  // namespace qm::core
