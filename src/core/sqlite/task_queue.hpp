// task_queue: a persistent queue of background tasks in its own SQLite file.
// - Modules hold one executor per task type; a submission names a module, a type, a key
//   (a key already pending or running is accepted as a no-op), a group, a priority (higher
//   first, then oldest first), a JSON payload, expected I/O and tags.
// - Groups carry concurrency limits that change at run time (0 parks a group); the queue-wide
//   maximum is fixed at open.
// - Delivery is at least once: a task running when the process died is pending again at the
//   next open. A failed run is retried after 5 s, doubling up to 5 min; after the third failed
//   attempt it is dead-lettered. A task not finished 24 h after submission expires; a
//   dead-lettered task is kept for diagnostics until the same 24 h have passed, then pruned.
// - Pending tasks carrying a held tag are not started (the idle fill-in's batches give way
//   while another phase runs) without parking the rest of their group.
// - Every outcome is broadcast as a TaskEvent carrying the key; a listener that falls behind
//   gets one `lagged(n)` event, and every listener gets `closed` when the run loop ends.
// open() fails with the kind corrupt only for SQLITE_CORRUPT/SQLITE_NOTADB (the caller may reset
// the file then); busy (another holder of the file) or io is never a reason to delete it.
// The connection is opened serialized (SQLITE_OPEN_FULLMUTEX) and is used only under the
// queue's own lock as well.
// All methods are safe from any thread; run() blocks until its stop token is triggered and the
// running tasks have returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"

struct sqlite3;

namespace qm::core {

namespace fs = std::filesystem;

// Wall-clock milliseconds since the Unix epoch (stored in the file, so it must survive restarts).
using QueueClock = std::function<std::int64_t()>;
std::int64_t system_clock_ms();

inline constexpr int kDefaultPriority = 0;

struct TaskSubmission {
    std::string type;
    std::string key;
    std::string label;
    std::string group;
    std::string class_word;
    int priority = kDefaultPriority;
    std::string payload;
    std::uint64_t expected_read_bytes = 0;
    std::uint64_t expected_write_bytes = 0;
    std::vector<std::pair<std::string, std::string>> tags;
};

enum class SubmitOutcome { accepted, already_queued };

// What an executor sees of its task.
class TaskContext {
public:
    TaskContext(std::string key, std::string payload, int attempt, std::stop_token stop)
        : key_(std::move(key)), payload_(std::move(payload)), attempt_(attempt), stop_(std::move(stop)) {}
    const std::string& key() const { return key_; }
    const std::string& payload() const { return payload_; }
    int attempt() const { return attempt_; }  // 1 for the first run
    // The queue is shutting down: a long task should return soon (it is run again later).
    bool stop_requested() const { return stop_.stop_requested(); }
    void report_progress(double fraction, std::string message);
    void add_io(std::uint64_t read, std::uint64_t written);
    double progress() const { return progress_; }
    const std::string& progress_message() const { return message_; }
    std::uint64_t bytes_read() const { return read_; }
    std::uint64_t bytes_written() const { return written_; }

private:
    std::string key_;
    std::string payload_;
    int attempt_;
    std::stop_token stop_;
    double progress_ = 0;
    std::string message_;
    std::uint64_t read_ = 0;
    std::uint64_t written_ = 0;
};

using TaskExecutor = std::function<Result<void>(TaskContext&)>;

struct QueueModule {
    std::string name;
    std::map<std::string, TaskExecutor> executors;  // task type -> executor
};

struct TaskEvent {
    enum class Kind { submitted, started, completed, failed, cancelled, expired, dead_lettered, lagged, closed };
    Kind kind;
    std::string key;
    std::string message;      // the error text of failed / dead_lettered
    bool will_retry = false;  // failed: the task runs again later
    std::uint64_t missed = 0; // lagged: events this listener lost
};
std::string_view event_kind_name(TaskEvent::Kind kind);

// One listener's view of the event stream.
class EventReceiver {
public:
    explicit EventReceiver(std::size_t capacity) : capacity_(capacity) {}
    // The next event, or nullopt when `timeout` passed first. After `closed`, every call
    // answers `closed` at once.
    std::optional<TaskEvent> recv(std::chrono::milliseconds timeout);

    void push(const TaskEvent& event);  // the queue's side
    void close();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<TaskEvent> events_;
    std::size_t capacity_;
    std::uint64_t missed_ = 0;
    bool closed_ = false;
    bool closed_delivered_ = false;
};

struct QueueOptions {
    fs::path db_path;
    unsigned max_concurrency = 1;
    std::vector<QueueModule> modules;
    QueueClock clock;  // empty: system_clock_ms
    int max_attempts = 3;
    std::chrono::milliseconds first_backoff = std::chrono::seconds(5);
    std::chrono::milliseconds max_backoff = std::chrono::minutes(5);
    std::chrono::milliseconds expiry = std::chrono::hours(24);
    std::size_t event_capacity = 4096;
    int busy_timeout_ms = 5000;
    // Runs first on each executor thread, with its index (naming it, lowering its priority).
    std::function<void(unsigned)> on_worker_start;
};

// Counts by state, for tests and diagnostics.
struct QueueCounts {
    std::uint64_t pending = 0;
    std::uint64_t running = 0;
    std::uint64_t dead = 0;
};

class TaskQueue {
public:
    static Result<std::shared_ptr<TaskQueue>> open(QueueOptions options);
    ~TaskQueue();
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    bool has_module(std::string_view name) const;
    // Fails for an unknown module or type, or once the queue has closed.
    Result<SubmitOutcome> submit(std::string_view module, const TaskSubmission& submission);
    // Several at once, all or none: one transaction, so a kill never leaves part of them queued.
    // A key already pending or running is skipped (already_queued in its place); outcomes in order.
    Result<std::vector<SubmitOutcome>> submit_all(std::string_view module, std::span<const TaskSubmission> submissions);

    void set_group_limit(const std::string& group, unsigned limit);
    // While held, pending tasks with that tag are not started (running ones finish).
    void set_tag_held(const std::string& name, const std::string& value, bool held);
    // Pending tasks with that tag are removed (one `cancelled` event each); returns how many.
    Result<std::size_t> cancel_by_tag(std::string_view name, std::string_view value);

    std::shared_ptr<EventReceiver> subscribe();
    // Whether a task with that key is pending or running (after a lag, a listener asks).
    Result<bool> is_live(std::string_view module, std::string_view key);
    // The error of the last attempt to start a task, while starting fails (the queue's file
    // refuses writes, as on a full disk): its tasks stay pending and nothing runs, so a caller
    // waiting for one goes on without it. Nothing once a task has started again.
    std::optional<std::string> start_refusal() const;

    // Runs tasks until `stop` is triggered, then waits for running tasks, closes the database
    // and sends `closed`. Call once.
    void run(std::stop_token stop);
    // Re-evaluates due times now (after an injected clock moved).
    void wake();

    Result<QueueCounts> counts();
    // Dead-lettered keys with their last error, oldest first.
    Result<std::vector<std::pair<std::string, std::string>>> dead_letters();

private:
    struct Picked {
        std::int64_t id;
        std::string module, type, key, group, payload;
        int attempts;
    };
    explicit TaskQueue(QueueOptions options) : options_(std::move(options)) {}
    std::int64_t now() const;
    unsigned group_limit(const std::string& group) const;
    std::optional<Picked> pick_locked(std::int64_t now_ms, std::int64_t* next_due);
    void expire_locked(std::int64_t now_ms);
    void prune_dead_locked(std::int64_t now_ms);
    void finish(const Picked& task, const Result<void>& outcome, bool stopping);
    void broadcast(const TaskEvent& event);
    void worker_loop(std::stop_token stop);
    // The rows of a submission inside the caller's transaction; mutex_ held, every statement
    // gone when it returns.
    Result<SubmitOutcome> insert_locked(std::string_view module, const TaskSubmission& s);
    const TaskExecutor* executor_for(const std::string& module, const std::string& type) const;

    QueueOptions options_;
    sqlite3* db_ = nullptr;
    mutable std::mutex mutex_;  // guards db_, the limits, the running counts
    std::condition_variable_any cv_;
    std::map<std::string, unsigned> limits_;
    std::map<std::string, unsigned> running_by_group_;
    std::set<std::pair<std::string, std::string>> held_tags_;
    unsigned running_ = 0;
    bool closed_ = false;
    std::uint64_t generation_ = 0;  // bumped by anything that may make a task eligible
    std::optional<std::string> start_refusal_;

    std::mutex listeners_mutex_;
    std::vector<std::weak_ptr<EventReceiver>> listeners_;
};

}  // namespace qm::core
