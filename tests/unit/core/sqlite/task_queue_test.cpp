// The persistent task queue on its own: dispatch order, group limits, retries with back-off,
// dead letters, expiry, crash recovery, cancellation by tag, event lag and close, and which
// open failures count as corruption.
#include "core/sqlite/task_queue.hpp"

#include "common/temp_dir.hpp"

#include <stdlib.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::core::EventReceiver;
using qm::core::QueueModule;
using qm::core::QueueOptions;
using qm::core::SubmitOutcome;
using qm::core::TaskContext;
using qm::core::TaskEvent;
using qm::core::TaskQueue;
using qm::core::TaskSubmission;
using Kind = TaskEvent::Kind;

// Fixes the base class's argument, so the fixture can hold a directory as a plain
// default-constructed member.
struct TempDir : qm_test::TempDir {
    TempDir() : qm_test::TempDir("qm-tq") {}
};

// Queue time that moves only when a test adds to ms, so back-offs and day-long expiries can be
// stepped to the exact millisecond. It is atomic because the queue's threads read it while the
// test writes. The function from fn() keeps a pointer to this object, so the clock must outlive
// the queue; as a fixture member it outlives the queues that tests hold as locals.
struct FakeClock {
    std::atomic<std::int64_t> ms{1'700'000'000'000};
    qm::core::QueueClock fn() {
        return [this] { return ms.load(); };
    }
};

// Builds a submission of the one type that options() registers. The default payload is
// deliberately not empty, because some executors below treat an empty payload as the signal to
// fail.
TaskSubmission task(std::string key, std::string group = "backfill", int priority = 0, std::string payload = "{}") {
    TaskSubmission s;
    s.type = "thumbnail";
    s.key = key;
    s.label = key;
    s.group = std::move(group);
    s.class_word = "backfill";
    s.priority = priority;
    s.payload = std::move(payload);
    return s;
}

// Runs the queue on its own thread for the life of the object.
struct Running {
    std::shared_ptr<TaskQueue> queue;
    std::stop_source stop;
    std::thread thread;
    // The thread starts in the body, after queue and stop are built, because its lambda uses both
    // through this.
    explicit Running(std::shared_ptr<TaskQueue> q) : queue(std::move(q)) {
        thread = std::thread([this] { queue->run(stop.get_token()); });
    }
    // May be called more than once: after the first join the thread is no longer joinable, so the
    // destructor's call does nothing. Tests call it early when they need all work stopped before
    // they check results.
    void finish() {
        if (!thread.joinable()) return;
        stop.request_stop();
        thread.join();
    }
    // Joins on every way out, including a failed ASSERT. Declare a Running after the receiver and
    // the locals its executor captures, so that it is destroyed first and no worker touches a dead
    // variable.
    ~Running() { finish(); }
};

// Waits (generously) for an event of `kind` for `key`; the events passed over go to `seen`.
std::optional<TaskEvent> wait_for(EventReceiver& rx, Kind kind, const std::string& key,
                                  std::vector<TaskEvent>* seen = nullptr) {
    // Uses real time, since the fake clock does not advance by itself.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto e = rx.recv(100ms);
        if (!e) continue;
        // Recorded before the match is tested, so the event that ends the wait is the last entry
        // in seen. Without seen, the events passed over are lost to later calls on the same
        // receiver.
        if (seen) seen->push_back(*e);
        // An empty key matches any task. This test comes before the one for closed, so a caller
        // can also wait for closed itself.
        if (e->kind == kind && (key.empty() || e->key == key)) return e;
        if (e->kind == Kind::closed) return std::nullopt;
    }
    return std::nullopt;
}

class TaskQueueTest : public ::testing::Test {
protected:
    TempDir dir;
    FakeClock clock;
    // Guards ran, which executors append to on the queue's threads while the test reads it.
    std::mutex mutex;
    std::vector<std::string> ran;  // keys in the order their executor started

    // Options over the fixture's single database path, so opening a queue twice in one test
    // reopens the same stored tasks. Without an executor, a default one records the key and
    // succeeds, which makes ran the list of started tasks in order.
    QueueOptions options(unsigned concurrency, qm::core::TaskExecutor executor = {}) {
        if (!executor) {
            executor = [this](TaskContext& c) -> qm::Result<void> {
                std::lock_guard l(mutex);
                ran.push_back(c.key());
                return {};
            };
        }
        QueueOptions o;
        o.db_path = dir.path / "tasks.db";
        o.max_concurrency = concurrency;
        o.modules.push_back(QueueModule{"thumbnails", {{"thumbnail", std::move(executor)}}});
        o.clock = clock.fn();
        return o;
    }

    // Returns null after recording the failure with its message. EXPECT is used because gtest's
    // ASSERT macros cannot return from a function that has a result.
    std::shared_ptr<TaskQueue> open(QueueOptions o) {
        auto q = TaskQueue::open(std::move(o));
        EXPECT_TRUE(q) << (q ? "" : q.error().message);
        return q ? *q : nullptr;
    }

    // Returns a copy taken under the mutex, so a test can compare it while workers go on
    // appending.
    std::vector<std::string> ran_keys() {
        std::lock_guard l(mutex);
        return ran;
    }
};

// A run's batches go in together: a kill then leaves all of them queued or none, never the first
// few with the rest in neither the queue nor the results.
TEST_F(TaskQueueTest, SubmitAllQueuesAllOrNoneAndSkipsLiveKeys) {
    auto q = open(options(1));
    ASSERT_TRUE(q);
    ASSERT_EQ(q->submit("thumbnails", task("live")).value(), SubmitOutcome::accepted);
    const std::vector<TaskSubmission> batches{task("a"), task("live"), task("b"), task("a")};
    auto outcomes = q->submit_all("thumbnails", batches);
    ASSERT_TRUE(outcomes) << outcomes.error().message;
    EXPECT_EQ(*outcomes, (std::vector<SubmitOutcome>{SubmitOutcome::accepted, SubmitOutcome::already_queued,
                                                     SubmitOutcome::accepted, SubmitOutcome::already_queued}))
        << "a live key, and one repeated within the call, are no second task";
    // The queue is not running yet, so the count is exact: live, a and b.
    EXPECT_EQ(q->counts()->pending, 3u);
    auto bad = batches;
    // The new key c comes before the entry with the unknown type. If entries were queued one by
    // one until the bad one, c would be left behind, and the checks below would see it.
    bad[0].key = "c";
    bad[2].type = "nope";
    EXPECT_FALSE(q->submit_all("thumbnails", bad)) << "one that cannot be queued";
    EXPECT_EQ(q->counts()->pending, 3u) << "and none of the others is";
    EXPECT_FALSE(*q->is_live("thumbnails", "c"));
    auto rx = q->subscribe();
    Running run(q);
    // The keys must be listed in the order they finish, because wait_for drops the events it
    // passes over. One worker and equal priorities make that the order of submission.
    for (const char* key : {"live", "a", "b"}) EXPECT_TRUE(wait_for(*rx, Kind::completed, key)) << key;
}

TEST_F(TaskQueueTest, RunsByPriorityThenAgeAndDedupesLiveKeys) {
    auto q = open(options(1));
    ASSERT_TRUE(q);
    auto rx = q->subscribe();
    // All three are queued before the run starts, so the order seen later comes from dispatch and
    // not from the timing of the submissions.
    ASSERT_EQ(q->submit("thumbnails", task("low-1", "backfill", 0)).value(), SubmitOutcome::accepted);
    ASSERT_EQ(q->submit("thumbnails", task("low-2", "backfill", 0)).value(), SubmitOutcome::accepted);
    ASSERT_EQ(q->submit("thumbnails", task("high", "backfill", 10)).value(), SubmitOutcome::accepted);
    // Same key while pending: accepted as a no-op, not a second task.
    ASSERT_EQ(q->submit("thumbnails", task("low-1")).value(), SubmitOutcome::already_queued);
    EXPECT_EQ(q->counts()->pending, 3u);
    // Refused for an unknown type in a known module; the next line is refused for an unknown
    // module.
    EXPECT_FALSE(q->submit("thumbnails", [] { auto s = task("x"); s.type = "nope"; return s; }()));
    EXPECT_FALSE(q->submit("other", task("y")));

    Running run(q);
    // low-2 has the lowest priority and the youngest age, so once it completes the other two have
    // run as well.
    ASSERT_TRUE(wait_for(*rx, Kind::completed, "low-2"));
    EXPECT_EQ(ran_keys(), (std::vector<std::string>{"high", "low-1", "low-2"}));
    // A finished key may be submitted again.
    EXPECT_EQ(q->submit("thumbnails", task("low-1")).value(), SubmitOutcome::accepted);
    ASSERT_TRUE(wait_for(*rx, Kind::completed, "low-1"));
    EXPECT_EQ(q->counts()->pending, 0u);
}

TEST_F(TaskQueueTest, ZeroLimitParksAGroupWhileOthersRun) {
    auto q = open(options(2));
    auto rx = q->subscribe();
    // Set before the run starts, so bg never gets a chance to be dispatched first.
    q->set_group_limit("backfill", 0);
    ASSERT_TRUE(q->submit("thumbnails", task("bg", "backfill")));
    ASSERT_TRUE(q->submit("thumbnails", task("fg", "interactive")));
    Running run(q);
    ASSERT_TRUE(wait_for(*rx, Kind::completed, "fg"));
    // That something does not happen can only be shown by giving it time. There are two workers,
    // so one is free for bg and only the limit keeps it back.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ran_keys(), std::vector<std::string>{"fg"});
    EXPECT_EQ(q->counts()->pending, 1u);
    // Raising the limit is enough to start the parked task; the test does not call wake().
    q->set_group_limit("backfill", 1);
    ASSERT_TRUE(wait_for(*rx, Kind::completed, "bg"));
}

TEST_F(TaskQueueTest, GroupLimitBoundsConcurrency) {
    std::atomic<int> now{0}, peak{0};
    auto q = open(options(4, [&](TaskContext&) -> qm::Result<void> {
        const int n = ++now;
        int p = peak.load();
        // Raises peak to n unless another thread has already stored more. A failed exchange
        // reloads p, so the loop ends as soon as p is at least n.
        while (n > p && !peak.compare_exchange_weak(p, n)) {}
        // Keeps tasks overlapping, so that a limit not applied would show as up to four at once.
        std::this_thread::sleep_for(50ms);
        --now;
        return {};
    }));
    auto rx = q->subscribe();
    q->set_group_limit("backfill", 2);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(q->submit("thumbnails", task("t" + std::to_string(i))));
    Running run(q);
    std::set<std::string> done;
    while (done.size() < 8) {
        auto e = wait_for(*rx, Kind::completed, "");
        ASSERT_TRUE(e);
        done.insert(e->key);
    }
    EXPECT_LE(peak.load(), 2);
    // Only 1 is required from below, since the scheduler does not promise that two tasks really
    // overlap.
    EXPECT_GE(peak.load(), 1);
}

TEST_F(TaskQueueTest, FailingTaskBacksOffThenIsDeadLettered) {
    std::atomic<int> attempts{0};
    auto q = open(options(1, [&](TaskContext& c) -> qm::Result<void> {
        ++attempts;
        // Makes failure depend on the stored payload, so the same executor can succeed when the
        // key is submitted again with a payload at the end.
        if (c.payload().empty()) return qm::fail("missing payload");
        return {};
    }));
    auto rx = q->subscribe();
    ASSERT_TRUE(q->submit("thumbnails", task("bad", "backfill", 0, "")));
    Running run(q);

    auto first = wait_for(*rx, Kind::failed, "bad");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->will_retry);
    EXPECT_EQ(first->message, "missing payload");
    // Not before its back-off of 5 s has passed on the queue's clock.
    std::this_thread::sleep_for(300ms);
    // Changing the fake clock notifies nobody, so the queue has to be told to look at the time
    // again.
    q->wake();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(attempts.load(), 1);
    // Stops one millisecond short of the 5,000 ms back-off. The single millisecond added below
    // must then be what releases the second attempt.
    clock.ms += 4'999;
    q->wake();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(attempts.load(), 1);
    clock.ms += 1;
    q->wake();
    auto second = wait_for(*rx, Kind::failed, "bad");
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->will_retry);
    // The second back-off doubles to 10 s.
    clock.ms += 9'000;
    q->wake();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(attempts.load(), 2);
    clock.ms += 1'000;
    q->wake();
    // Collects the events of the last attempt. The dead_lettered event ends the list, so the entry
    // at size() - 2 is the one right before it: a failed event that announces no further retry.
    std::vector<TaskEvent> seen;
    ASSERT_TRUE(wait_for(*rx, Kind::dead_lettered, "bad", &seen));
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2].kind, Kind::failed);
    EXPECT_FALSE(seen[seen.size() - 2].will_retry);
    // The options set no limit here, so three attempts is the default.
    EXPECT_EQ(attempts.load(), 3);
    auto dead = q->dead_letters();
    ASSERT_TRUE(dead);
    ASSERT_EQ(dead->size(), 1u);
    EXPECT_EQ((*dead)[0], (std::pair<std::string, std::string>{"bad", "missing payload"}));
    EXPECT_EQ(q->counts()->pending, 0u);
    // A dead key does not block a fresh submission.
    EXPECT_EQ(q->submit("thumbnails", task("bad", "backfill", 0, "{}")).value(), SubmitOutcome::accepted);
    ASSERT_TRUE(wait_for(*rx, Kind::completed, "bad"));
}

TEST_F(TaskQueueTest, BackOffIsCappedAtFiveMinutes) {
    auto o = options(1, [](TaskContext&) -> qm::Result<void> { return qm::fail("boom"); });
    // Above the eight failures of this test, so the task is still being retried when the longest
    // waits are reached.
    o.max_attempts = 10;
    auto q = open(std::move(o));
    auto rx = q->subscribe();
    ASSERT_TRUE(q->submit("thumbnails", task("k")));
    Running run(q);
    // Attempts 1..8 fail; the waits are 5,10,20,40,80,160,300,300 s.
    const std::int64_t waits[] = {5, 10, 20, 40, 80, 160, 300, 300};
    for (std::int64_t w : waits) {
        // Each round waits for the failure first, so the clock stands still at the moment the
        // back-off is counted from. Moving it earlier would shift the due time.
        ASSERT_TRUE(wait_for(*rx, Kind::failed, "k"));
        clock.ms += w * 1000 - 1;
        q->wake();
        std::this_thread::sleep_for(100ms);
        // Takes one event without waiting. After the failure the next event would be the start of
        // a new attempt, so none may be there while a millisecond is missing.
        auto e = rx->recv(0ms);
        EXPECT_FALSE(e && e->kind == Kind::started) << "ran before its back-off of " << w << " s";
        clock.ms += 1;
        q->wake();
    }
}

TEST_F(TaskQueueTest, PendingTasksExpireAfterADay) {
    // Empty payloads fail (and wait out a back-off); the others succeed.
    auto q = open(options(1, [this](TaskContext& c) -> qm::Result<void> {
        if (c.payload().empty()) return qm::fail("no payload");
        std::lock_guard l(mutex);
        ran.push_back(c.key());
        return {};
    }));
    auto rx = q->subscribe();
    // Parks old and young, while retrying goes to another group and can run.
    q->set_group_limit("backfill", 0);
    ASSERT_TRUE(q->submit("thumbnails", task("old")));
    ASSERT_TRUE(q->submit("thumbnails", task("retrying", "interactive", 0, "")));
    // On the queue's clock, old and retrying are submitted at 0 h and young at 12 h. After the
    // second jump, at 24 h, the first two are a day old and young is only 12 h old.
    clock.ms += 12 * 3600 * 1000;
    ASSERT_TRUE(q->submit("thumbnails", task("young")));
    Running run(q);
    ASSERT_TRUE(wait_for(*rx, Kind::failed, "retrying"));
    // A day after submission: the parked task and the one waiting for its retry both expire,
    // before the retry is due to run.
    clock.ms += 12 * 3600 * 1000;
    // The jump also passes the 5 s back-off, so the retry is due and expired at the same look at
    // the clock. The check on started events below shows that expiry wins.
    q->wake();
    std::vector<TaskEvent> seen;
    ASSERT_TRUE(wait_for(*rx, Kind::expired, "old", &seen));
    // The two expiries may arrive in either order. If that of retrying came first, the wait for
    // old has already consumed it, and waiting for it again would run into the deadline.
    if (std::none_of(seen.begin(), seen.end(), [](const TaskEvent& e) { return e.key == "retrying"; })) {
        ASSERT_TRUE(wait_for(*rx, Kind::expired, "retrying", &seen));
    }
    for (const auto& e : seen) EXPECT_FALSE(e.kind == Kind::started && e.key == "retrying") << "retried after expiry";
    EXPECT_EQ(q->counts()->pending, 1u);
    q->set_group_limit("backfill", 1);
    ASSERT_TRUE(wait_for(*rx, Kind::completed, "young"));
}

// Polls `done` (generously) while the queue works on its own thread.
template <class F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look, so a condition that came true during the final sleep still counts.
    return done();
}

TEST_F(TaskQueueTest, DeadLettersArePrunedADayAfterSubmission) {
    auto failing = [](TaskContext&) -> qm::Result<void> { return qm::fail("unreadable payload"); };
    auto o = options(1, failing);
    // The first failure is final, so tasks become dead letters with no back-off to step through.
    o.max_attempts = 1;
    // Passes a copy, because the same options open the database again further down.
    auto q = open(o);
    auto rx = q->subscribe();
    {
        Running run(q);
        ASSERT_TRUE(q->submit("thumbnails", task("dead-old")));
        ASSERT_TRUE(wait_for(*rx, Kind::dead_lettered, "dead-old"));
        // dead-old is submitted at 0 h and dead-young at 12 h, so their days end at 24 h and 36 h.
        clock.ms += 12 * 3600 * 1000;
        ASSERT_TRUE(q->submit("thumbnails", task("dead-young")));
        ASSERT_TRUE(wait_for(*rx, Kind::dead_lettered, "dead-young"));
        EXPECT_EQ(q->counts()->dead, 2u);

        // One millisecond short of a day: kept for diagnostics.
        clock.ms += 12 * 3600 * 1000 - 1;
        q->wake();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(q->counts()->dead, 2u);
        // A day after its submission the first one goes; the younger stays.
        clock.ms += 1;
        q->wake();
        // Pruning happens on the queue's own thread after the wake, so the count is polled and not
        // read once.
        EXPECT_TRUE(eventually([&] { return q->counts()->dead == 1u; }));
        auto dead = q->dead_letters();
        ASSERT_TRUE(dead);
        ASSERT_EQ(dead->size(), 1u);
        EXPECT_EQ((*dead)[0].first, "dead-young");
    }
    // A dead letter whose day passed while the application was closed is gone at the next open,
    // and so are its tags.
    q.reset();
    // Brings the clock to 36 h with no queue open, exactly a day after dead-young was submitted.
    clock.ms += 12 * 3600 * 1000;
    auto reopened = open(o);
    EXPECT_EQ(reopened->counts()->dead, 0u);
    reopened.reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path / "tasks.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // Reads the table directly, to show that the rows are deleted and not merely left out of the
    // counts.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM tasks", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST_F(TaskQueueTest, HeldTagWaitsWhileTheRestOfItsGroupRuns) {
    auto q = open(options(1));
    auto rx = q->subscribe();
    q->set_tag_held("batch", "manual-thumbnail-generation", true);
    // The held task is older, so it would otherwise run first.
    auto fill_in = task("batch_0");
    fill_in.tags = {{"batch", "manual-thumbnail-generation"}};
    ASSERT_TRUE(q->submit("thumbnails", fill_in));
    auto other_tag = task("batch_x");
    // The same tag name with another value, so the task must run: a hold applies to the pair of
    // name and value.
    other_tag.tags = {{"batch", "other"}};
    ASSERT_TRUE(q->submit("thumbnails", other_tag));
    ASSERT_TRUE(q->submit("thumbnails", task("chunk_1_0")));
    Running run(q);
    ASSERT_TRUE(wait_for(*rx, Kind::completed, "chunk_1_0"));
    // Time for the worker, idle by now, to pick up batch_0 if the hold did not work.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ran_keys(), (std::vector<std::string>{"batch_x", "chunk_1_0"}));
    EXPECT_EQ(q->counts()->pending, 1u);
    q->set_tag_held("batch", "manual-thumbnail-generation", false);
    ASSERT_TRUE(wait_for(*rx, Kind::completed, "batch_0"));
}

TEST_F(TaskQueueTest, EachExecutorThreadRunsTheStartHookFirst) {
    std::mutex m;
    std::set<unsigned> started;
    std::set<std::thread::id> hooked;
    std::atomic<int> unhooked{0};
    auto o = options(3, [&](TaskContext&) -> qm::Result<void> {
        std::lock_guard l(m);
        // Compares the thread that runs the task with those that have been through the hook. The
        // shared mutex makes the lookup and the hook's inserts safe against each other.
        if (!hooked.contains(std::this_thread::get_id())) ++unhooked;
        return {};
    });
    o.on_worker_start = [&](unsigned index) {
        std::lock_guard l(m);
        started.insert(index);
        hooked.insert(std::this_thread::get_id());
    };
    auto q = open(std::move(o));
    auto rx = q->subscribe();
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(q->submit("thumbnails", task("t" + std::to_string(i))));
    Running run(q);
    std::set<std::string> done;
    while (done.size() < 6) {
        auto e = wait_for(*rx, Kind::completed, "");
        ASSERT_TRUE(e);
        done.insert(e->key);
    }
    // Joins the queue's thread first, because started is read below without taking m.
    run.finish();
    EXPECT_EQ(started, (std::set<unsigned>{0, 1, 2}));
    EXPECT_EQ(unhooked.load(), 0);
}

TEST_F(TaskQueueTest, CancelByTagRemovesOnlyTaggedPendingTasks) {
    auto q = open(options(1));
    auto rx = q->subscribe();
    auto manual = task("batch_0");
    manual.tags = {{"batch", "manual-thumbnail-generation"}};
    auto other = task("chunk_1_0");
    other.tags = {{"batch", "something-else"}};
    ASSERT_TRUE(q->submit("thumbnails", manual));
    ASSERT_TRUE(q->submit("thumbnails", other));
    ASSERT_TRUE(q->submit("thumbnails", task("plain")));
    // Cancels before the run starts, so no worker can have taken the task first. The result is the
    // number of tasks removed.
    auto n = q->cancel_by_tag("batch", "manual-thumbnail-generation");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1u);
    // Arrives although no run has begun, so the event does not depend on a worker.
    ASSERT_TRUE(wait_for(*rx, Kind::cancelled, "batch_0"));
    Running run(q);
    ASSERT_TRUE(wait_for(*rx, Kind::completed, "plain"));
    EXPECT_EQ(ran_keys(), (std::vector<std::string>{"chunk_1_0", "plain"}));
}

TEST_F(TaskQueueTest, SlowListenerIsToldHowManyEventsItMissedAndThenClosed) {
    auto o = options(1);
    // Five submissions make five events. The first two fill the buffer and the other three are
    // only counted, so the listener reads k0, k1 and then a lag of 3.
    o.event_capacity = 2;
    auto q = open(std::move(o));
    auto rx = q->subscribe();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(q->submit("thumbnails", task("k" + std::to_string(i))));
    // The declarators are initialized from left to right, so the three calls read the stream in
    // order.
    auto a = rx->recv(1s), b = rx->recv(1s), lag = rx->recv(1s);
    ASSERT_TRUE(a && b && lag);
    EXPECT_EQ(a->key, "k0");
    EXPECT_EQ(b->key, "k1");
    EXPECT_EQ(lag->kind, Kind::lagged);
    EXPECT_EQ(lag->missed, 3u);
    {
        Running run(q);
        // Stops right after the start, so how many tasks still ran is left open. The loop below
        // therefore reads up to 100 events until closed instead of expecting a fixed number.
        run.finish();
    }
    // Whatever came after the lag, the stream ends with `closed` and stays closed.
    std::optional<TaskEvent> e;
    for (int i = 0; i < 100 && (!e || e->kind != Kind::closed); ++i) e = rx->recv(1s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Kind::closed);
    EXPECT_EQ(rx->recv(0ms)->kind, Kind::closed);
    // A listener that subscribes after the end is told closed at once, rather than waiting for
    // events that cannot come.
    EXPECT_EQ(q->subscribe()->recv(0ms)->kind, Kind::closed);
    EXPECT_FALSE(q->submit("thumbnails", task("late")));
}

TEST_F(TaskQueueTest, ThrowingExecutorCountsAsAFailedAttempt) {
    auto q = open(options(1, [](TaskContext&) -> qm::Result<void> { throw std::runtime_error("kaput"); }));
    auto rx = q->subscribe();
    ASSERT_TRUE(q->submit("thumbnails", task("t")));
    Running run(q);
    auto e = wait_for(*rx, Kind::failed, "t");
    ASSERT_TRUE(e);
    // Looks for the exception's text within the message, which may hold other words around it.
    EXPECT_NE(e->message.find("kaput"), std::string::npos);
}

// A stop mid-batch puts the interrupted task back without spending an attempt; a crash (a row
// left 'running') is pending again at the next open. Either way each key finishes exactly once.
TEST_F(TaskQueueTest, InterruptedAndCrashedTasksRunAgainExactlyOnce) {
    std::latch entered(1);
    auto blocking = [&](TaskContext& c) -> qm::Result<void> {
        // Only b blocks, and it reports a failure when stopped. It never reaches ran in this first
        // session, so its later entry comes from the second one.
        if (c.key() == "b") {
            entered.count_down();
            while (!c.stop_requested()) std::this_thread::sleep_for(5ms);
            return qm::fail("stopped");
        }
        std::lock_guard l(mutex);
        ran.push_back(c.key());
        return {};
    };
    {
        auto q = open(options(1, blocking));
        // Falling priorities and one worker fix the order a, b, c, d. When b blocks, a is finished
        // and c and d have not started.
        ASSERT_TRUE(q->submit("thumbnails", task("a", "backfill", 3)));
        ASSERT_TRUE(q->submit("thumbnails", task("b", "backfill", 2)));
        ASSERT_TRUE(q->submit("thumbnails", task("c", "backfill", 1)));
        ASSERT_TRUE(q->submit("thumbnails", task("d", "backfill", 0)));
        Running run(q);
        // Makes sure that b is at work when the stop comes; an earlier stop would interrupt
        // nothing.
        entered.wait();
        run.finish();
    }
    EXPECT_EQ(ran_keys(), std::vector<std::string>{"a"});
    {
        // Simulate a kill while "c" was running.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path / "tasks.db").c_str(), &db), SQLITE_OK);
        // The queue was closed at the end of the block above. The row is now as a kill would leave
        // it: marked running, with one attempt spent.
        ASSERT_EQ(sqlite3_exec(db, "UPDATE tasks SET state='running', attempts=1 WHERE key='c'", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    auto q = open(options(2));
    auto counts = q->counts();
    ASSERT_TRUE(counts);
    // b was put back by the stop, c is recovered from running, and d was never started.
    EXPECT_EQ(counts->pending, 3u);
    EXPECT_EQ(counts->running, 0u);
    auto rx = q->subscribe();
    Running run(q);
    std::set<std::string> done;
    while (done.size() < 3) {
        auto e = wait_for(*rx, Kind::completed, "");
        ASSERT_TRUE(e);
        done.insert(e->key);
    }
    run.finish();
    auto keys = ran_keys();
    // A multiset keeps repeats, so a key that ran twice would show as an extra entry. It also
    // ignores order, which two workers do not fix.
    std::multiset<std::string> all(keys.begin(), keys.end());
    EXPECT_EQ(all, (std::multiset<std::string>{"a", "b", "c", "d"}));
}

TEST_F(TaskQueueTest, TaskThatKeepsKillingTheProcessIsDeadLettered) {
    {
        auto q = open(options(1));
        ASSERT_TRUE(q->submit("thumbnails", task("killer")));
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path / "tasks.db").c_str(), &db), SQLITE_OK);
    // Three attempts are the default limit, so this row has none left. With attempts=1, as in the
    // test before, it would be pending again at the next open.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE tasks SET state='running', attempts=3", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    auto q = open(options(1));
    // No run is started, so opening the queue is what moves the row to the dead letters.
    EXPECT_EQ(q->counts()->dead, 1u);
    EXPECT_EQ(q->counts()->pending, 0u);
}

// Each stored state is counted as its own: a task at work, those waiting and a dead letter.
TEST_F(TaskQueueTest, CountsTellEachStoredStateApart) {
    {
        auto q = open(options(1));
        ASSERT_TRUE(q->submit("thumbnails", task("killer")));
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path / "tasks.db").c_str(), &db), SQLITE_OK);
    // Prepares the dead letter: the next open finds a running row with its attempts used up.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE tasks SET state='running', attempts=3", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    std::latch entered(1);
    std::atomic<bool> first{true};
    auto blocking = [&](TaskContext& c) -> qm::Result<void> {
        // Only the first task counts the latch down. Its count is 1, and taking it below zero is
        // undefined behaviour, should another task enter after the stop.
        if (first.exchange(false)) entered.count_down();
        while (!c.stop_requested()) std::this_thread::sleep_for(5ms);
        return qm::fail("stopped");
    };
    auto q = open(options(1, blocking));
    ASSERT_TRUE(q->submit("thumbnails", task("a", "backfill", 2)));
    ASSERT_TRUE(q->submit("thumbnails", task("b")));
    ASSERT_TRUE(q->submit("thumbnails", task("c")));
    Running run(q);
    entered.wait();
    // a occupies the only worker until the stop, so the counts cannot shift while they are read: a
    // running, b and c pending, killer dead.
    auto counts = q->counts();
    ASSERT_TRUE(counts) << counts.error().message;
    EXPECT_EQ(counts->running, 1u);
    EXPECT_EQ(counts->pending, 2u);
    EXPECT_EQ(counts->dead, 1u);
    run.finish();
}

TEST_F(TaskQueueTest, OnlyCorruptionCountsAsCorrupt) {
    const auto path = dir.path / "tasks.db";
    {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before the queue opens it. They do not begin with SQLite's file header.
        std::ofstream(path, std::ios::binary) << std::string(8192, 'x');
        auto q = TaskQueue::open(options(1));
        ASSERT_FALSE(q);
        EXPECT_EQ(q.error().code, qm::ErrorCode::corrupt) << q.error().message;
        fs::remove(path);
    }
    {
        // Held by another writer: busy, never a reason to delete the file.
        ASSERT_TRUE(open(options(1)));
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // Takes the exclusive lock and keeps it open in a transaction, so the queue's connection
        // cannot get in.
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
        auto o = options(1);
        // Keeps the test short: the open gives up on the lock after 50 ms.
        o.busy_timeout_ms = 50;
        auto q = TaskQueue::open(std::move(o));
        ASSERT_FALSE(q);
        EXPECT_EQ(q.error().code, qm::ErrorCode::busy) << q.error().message;
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    {
        // A folder where the file should be: cannot open, not corrupt.
        auto o = options(1);
        // The parent folder was never created, and SQLite creates a missing file but not a missing
        // folder.
        o.db_path = dir.path / "missing-folder" / "tasks.db";
        auto q = TaskQueue::open(std::move(o));
        ASSERT_FALSE(q);
        EXPECT_EQ(q.error().code, qm::ErrorCode::io) << q.error().message;
    }
}

}  // namespace

namespace {

TEST_F(TaskQueueTest, SubmittersAndWorkersShareTheConnectionSafely) {
    // Many submitters beside the workers on the one connection: every task accepted, run once
    // and gone from the table. (A submission once finalized its statements after letting the
    // lock go; what that broke inside SQLite cannot be seen here, as SQLite is not instrumented
    // and the sanitizer's quarantine keeps freed memory from being reused.)
    constexpr int kThreads = 6, kEach = 150;
    auto q = open(options(4));
    ASSERT_TRUE(q);
    auto rx = q->subscribe();
    Running run(q);
    std::vector<std::thread> submitters;
    std::atomic<int> refused{0};
    for (int t = 0; t < kThreads; ++t)
        submitters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Thread and index make each key unique, such as k2-17, so no submission can be
                // turned away as already queued.
                auto s = task("k" + std::to_string(t) + "-" + std::to_string(i));
                s.tags = {{"run", std::to_string(t)}};
                if (!q->submit("thumbnails", s)) ++refused;
                // Mixes lookups into the writes on the same connection, six per thread: at i = 0,
                // 25, 50, 75, 100 and 125. The answer is ignored because the task may already have
                // finished.
                if (i % 25 == 0) (void)q->is_live("thumbnails", s.key);
            }
        });
    for (auto& s : submitters) s.join();
    EXPECT_EQ(refused.load(), 0);
    // One limit for both waiting loops below, so together they take about a minute at most.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (ran_keys().size() < std::size_t{kThreads} * kEach && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    auto keys = ran_keys();
    EXPECT_EQ(keys.size(), std::size_t{kThreads} * kEach);
    // 900 entries with 900 distinct keys mean that no task ran twice.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
    // The handler has returned for the last task before the worker deletes its row.
    auto left = [&] {
        auto c = q->counts();
        // A failed read counts as one task left, so the loop goes on instead of taking the error
        // for an empty table.
        return c ? c->pending + c->running + c->dead : std::uint64_t{1};
    };
    while (left() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    auto counts = q->counts();
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->pending + counts->running + counts->dead, 0u);
}

}  // namespace
