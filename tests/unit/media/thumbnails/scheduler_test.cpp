// The scheduler's concurrency rules, the reset of a corrupt queue file, and the indexing
// chunks waiting on the queue's outcomes.
#include <pthread.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/open_watch.hpp"
#include "core/governor/background_phase.hpp"
#include "core/clock.hpp"
#include "media/thumbnails/backfill_controller.hpp"

#include "core/sqlite/task_queue.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "media/thumbnails/thumbnail_scheduler.hpp"
#include "media/thumbnails/thumbnail_chunks.hpp"
#include "media/thumbnails/thumbnail_serving.hpp"
#include "media/thumbnails/thumbnail_task.hpp"
#include "unit/media/media_fixture.hpp"

namespace {

using namespace qm::media;
using qm::core::QueueModule;
using qm::core::QueueOptions;
using qm::core::TaskContext;
using qm::core::TaskEvent;
using qm::core::TaskQueue;
using qm::core::TaskSubmission;
using namespace std::chrono_literals;

TEST(ThumbnailScheduler, InitialConcurrencyAndBackfillLimits) {
    EXPECT_EQ(initial_thumbnail_concurrency(5, true), 3u);  // round(2.5) away from zero
    EXPECT_EQ(initial_thumbnail_concurrency(3, true), 2u);
    EXPECT_EQ(initial_thumbnail_concurrency(1, true), 1u);
    EXPECT_EQ(initial_thumbnail_concurrency(8, false), 8u);
    struct Case {
        std::uint64_t b;
        double cpu;
        bool active;
        unsigned limit;
    } cases[] = {
        {8, 0.1, true, 2}, {8, 0.97, false, 4}, {8, 0.6, false, 6}, {8, 0.59, false, 8}, {8, 0.95, false, 6},
        {1, 0.99, false, 1}, {1, 0.7, false, 1}, {1, 0.1, true, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(backfill_limit_for(c.b, c.cpu, c.active), c.limit) << c.b << " " << c.cpu;
}

QueueOptions recording_options(std::vector<std::string>* ran, std::mutex* m, bool fail_all = false) {
    QueueOptions o;
    o.modules.push_back(QueueModule{"thumbnails",
                                    {{"thumbnail", [=](TaskContext& c) -> qm::Result<void> {
                                          std::lock_guard l(*m);
                                          ran->push_back(c.key());
                                          if (fail_all) return qm::fail("no");
                                          return {};
                                      }}}});
    return o;
}

TEST(ThumbnailScheduler, CorruptQueueFileIsResetOnce) {
    mt::TempDir dir;
    const auto db = dir.path / "tasks.db";
    mt::write(db, std::string(4096, 'j'));
    mt::write(db.string() + "-wal", "junk");
    std::vector<std::string> ran;
    std::mutex m;
    auto q = build_thumbnail_queue(db, 2, recording_options(&ran, &m));
    ASSERT_TRUE(q);
    EXPECT_FALSE(fs::exists(db.string() + "-wal") && mt::read(db.string() + "-wal") == "junk");
    TaskSubmission s;
    s.type = "thumbnail";
    s.key = "k";
    s.group = "backfill";
    EXPECT_TRUE(q->submit("thumbnails", s));
    // A folder that cannot hold the file is no corruption: nothing is deleted, nothing built.
    EXPECT_FALSE(build_thumbnail_queue(dir.path / "no" / "such" / "tasks.db", 1, recording_options(&ran, &m)));
}

// The executor threads must not compete with inference or the user: nice 19, idle I/O class.
TEST(ThumbnailScheduler, ExecutorThreadsAreNamedBackgroundThreads) {
    mt::TempDir dir;
    std::mutex m;
    std::vector<std::tuple<int, long, std::string>> seen;  // nice, I/O priority, thread name
    QueueOptions o;
    o.modules.push_back(QueueModule{"thumbnails", {{"thumbnail", [&](TaskContext&) -> qm::Result<void> {
                                                        const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
                                                        errno = 0;
                                                        const int nice = ::getpriority(PRIO_PROCESS, tid);
                                                        const long io = ::syscall(SYS_ioprio_get, 1, tid);
                                                        char name[16] = {};
                                                        pthread_getname_np(pthread_self(), name, sizeof name);
                                                        std::lock_guard l(m);
                                                        seen.emplace_back(nice, io, name);
                                                        return {};
                                                    }}}});
    auto q = build_thumbnail_queue(dir.path / "tasks.db", 2, std::move(o));
    ASSERT_TRUE(q);
    auto events = q->subscribe();
    for (int i = 0; i < 4; ++i) {
        TaskSubmission s;
        s.type = "thumbnail";
        s.key = fmt::format("k{}", i);
        s.group = "backfill";
        ASSERT_TRUE(q->submit("thumbnails", s));
    }
    std::stop_source stop;
    std::thread runner([&] { q->run(stop.get_token()); });
    int completed = 0;
    for (int i = 0; i < 600 && completed < 4; ++i) {
        auto e = events->recv(100ms);
        if (e && e->kind == TaskEvent::Kind::completed) ++completed;
    }
    stop.request_stop();
    runner.join();
    ASSERT_EQ(completed, 4);
    for (const auto& [nice, io, name] : seen) {
        EXPECT_EQ(nice, 19);
        EXPECT_EQ(io >> 13, 3) << "idle I/O class";
        EXPECT_TRUE(name.starts_with("thumb-queue-")) << name;
    }
    // This test's own thread is untouched.
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))), 0);
}

struct ChunkTest : ::testing::Test {
    mt::TempDir dir;
    ThumbnailLayout layout{dir.path / "thumbnails"};
    std::vector<std::string> ran;
    std::mutex m;
    std::vector<std::string> photos(int n) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) out.push_back(fmt::format("/photos/{:02}.jpg", i));
        return out;
    }
};

TEST_F(ChunkTest, ChunksOfFiveWaitForCompletion) {
    fs::create_directories(layout.dir());
    auto o = recording_options(&ran, &m);
    o.db_path = dir.path / "tasks.db";
    o.max_concurrency = 2;
    auto q = TaskQueue::open(std::move(o));
    ASSERT_TRUE(q);
    std::stop_source stop;
    std::thread runner([&] { (*q)->run(stop.get_token()); });
    auto all = photos(13);
    // One photo already has a usable thumbnail and is not submitted.
    mt::write(layout.thumbnail_path_for(all[12]), std::string("\xFF\xD8\xFF\xE0", 4));
    std::reverse(all.begin(), all.end());
    auto made = generate_thumbnails_chunked(**q, layout, all, {}, 100ms, 300);
    stop.request_stop();
    runner.join();
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(*made, 12u);
    ASSERT_EQ(ran.size(), 3u);
    std::sort(ran.begin(), ran.end());
    EXPECT_TRUE(ran[0].starts_with("chunk_") && ran[0].ends_with("_0"));
    EXPECT_TRUE(ran[2].ends_with("_2"));
}

TEST_F(ChunkTest, StopFlagSilenceAndDeadChunksEndTheWait) {
    auto o = recording_options(&ran, &m, /*fail_all=*/true);
    o.db_path = dir.path / "tasks.db";
    o.max_attempts = 1;
    auto q = TaskQueue::open(std::move(o));
    ASSERT_TRUE(q);
    // No run loop: the stop flag set before the wait ends it at once, every chunk still waiting.
    auto stopped = generate_thumbnails_chunked(**q, layout, photos(12), [] { return true; }, 50ms, 5);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, 0u);
    // Silence: 3 photos in one chunk never finish; 3 - 5 is not below 0.
    auto silent = generate_thumbnails_chunked(**q, layout, {"/x/1.jpg", "/x/2.jpg", "/x/3.jpg"}, {}, 20ms, 5);
    ASSERT_TRUE(silent);
    EXPECT_EQ(*silent, 0u);
    // With the loop running and every batch failing for good, the wait ends without the silence.
    std::stop_source stop;
    std::thread runner([&] { (*q)->run(stop.get_token()); });
    const auto t0 = std::chrono::steady_clock::now();
    auto dead = generate_thumbnails_chunked(**q, layout, {"/y/1.jpg", "/y/2.jpg"}, {}, 1s, 60);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    stop.request_stop();
    runner.join();
    ASSERT_TRUE(dead);
    EXPECT_EQ(*dead, 0u);
}

// A queue whose file refuses writes (a full disk) cannot mark a chunk running: the chunk stays
// pending and sends no event. The batch goes on at once instead of waiting out the silence, and
// once tasks start again the next batch's chunks are waited for as before.
TEST_F(ChunkTest, ChunksTheQueueCannotStartEndTheWaitAtOnce) {
    fs::create_directories(layout.dir());
    auto o = recording_options(&ran, &m);
    o.db_path = dir.path / "tasks.db";
    auto q = TaskQueue::open(std::move(o));
    ASSERT_TRUE(q);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path / "tasks.db").c_str(), &other), SQLITE_OK);
    const auto exec = [&](const char* sql) { ASSERT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; };
    exec("CREATE TRIGGER refuse_start BEFORE UPDATE OF state ON tasks WHEN NEW.state = 'running' "
         "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    std::stop_source stop;
    std::thread runner([&] { (*q)->run(stop.get_token()); });
    const auto t0 = std::chrono::steady_clock::now();
    auto refused = generate_thumbnails_chunked(**q, layout, {"/z/1.jpg", "/z/2.jpg", "/z/3.jpg"}, {}, 100ms, 3000);
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, 0u);
    EXPECT_LT(waited, 60s) << "the wait ran into its silence limit (300 s)";
    EXPECT_TRUE((*q)->start_refusal().has_value());
    exec("DROP TRIGGER refuse_start");
    auto made = generate_thumbnails_chunked(**q, layout, {"/w/1.jpg", "/w/2.jpg"}, {}, 100ms, 300);
    stop.request_stop();
    runner.join();
    sqlite3_close(other);
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, 2u);
    EXPECT_FALSE((*q)->start_refusal().has_value());
}

// A photo saved over in place (an edit, a replaced file) keeps its thumbnail's name: the indexing
// batch that the change starts must make that thumbnail again, not pass it over as usable.
TEST_F(ChunkTest, APhotoSavedOverAfterItsThumbnailIsMadeAgain) {
    auto o = recording_options(&ran, &m);
    o.db_path = dir.path / "tasks.db";
    auto q = TaskQueue::open(std::move(o));
    ASSERT_TRUE(q);
    fs::create_directories(layout.dir());
    const std::string edited = (dir.path / "edited.jpg").string(), untouched = (dir.path / "untouched.jpg").string();
    for (const auto& photo : {edited, untouched}) {
        mt::write(photo, "photo");
        mt::write(layout.thumbnail_path_for(photo), std::string("\xFF\xD8\xFF\xE0", 4));
    }
    // The edited photo's thumbnail was made an hour before the edit.
    fs::last_write_time(layout.thumbnail_path_for(edited), fs::file_time_type::clock::now() - 60min);
    qm_test::OpenWatch watch(layout.dir());
    ASSERT_TRUE(watch.ok());
    std::stop_source stop;
    std::thread runner([&] { (*q)->run(stop.get_token()); });
    auto made = generate_thumbnails_chunked(**q, layout, {untouched, edited}, {}, 100ms, 300);
    stop.request_stop();
    runner.join();
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(*made, 1u) << "only the edited photo's thumbnail is made again";
    EXPECT_EQ(ran.size(), 1u);
    const auto opens = watch.take();
    for (const auto& photo : {edited, untouched})
        EXPECT_EQ(opens.at(fs::path(layout.thumbnail_path_for(photo)).filename().string()), 1)
            << photo << ": each thumbnail is looked at once";
}

// Indexing holds the phase and waits on its chunks; the idle fill-in, refused the phase, must
// give way without stalling those chunks, which share its group.
TEST_F(ChunkTest, IndexingChunksRunWhileTheRefusedFillInIsHeldBack) {
    auto o = recording_options(&ran, &m);
    o.db_path = dir.path / "tasks.db";
    o.max_concurrency = 1;
    auto q = TaskQueue::open(std::move(o));
    ASSERT_TRUE(q);
    auto queue = *q;

    qm::core::ManualClock clock;
    qm::core::PhaseToken token(clock, true);
    auto index = token.enter_phase(qm::core::BackgroundPhase::Index);
    ASSERT_EQ(index.state(), qm::core::PhaseGuard::State::held);
    bool fill_in = true;
    BackfillController controller(2, 2, &token,
                                  backfill_queue_inputs(queue, [] { return 0.1; }, [] { return false; },
                                                        [&] { return fill_in; }));
    controller.tick();
    ASSERT_TRUE(controller.holds_fill_in_back());

    // The fill-in's batch was queued first, so it would run before the chunks if it could.
    std::vector<qm::ThumbnailTaskPayload> items{{"/library/a.jpg", layout.thumbnail_path_for("/library/a.jpg"), {}, 1}};
    auto batch = build_thumbnail_batch_submission("batch_0", items, std::string(kBackfillGroup));
    batch.tags = {{std::string(kManualBatchTag), std::string(kManualBatchTagValue)}};
    ASSERT_TRUE(queue->submit(kThumbnailModule, batch));

    std::stop_source stop;
    std::thread runner([&] { queue->run(stop.get_token()); });
    auto events = queue->subscribe();
    // Some minutes pass on the token's clock while indexing works: still refused, still held.
    clock.advance(std::chrono::minutes(2));
    controller.tick();
    auto made = generate_thumbnails_chunked(*queue, layout, photos(7), {}, 100ms, 300);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(*made, 7u);
    {
        std::lock_guard l(m);
        EXPECT_EQ(ran.size(), 2u);
        for (const auto& key : ran) EXPECT_TRUE(key.starts_with("chunk_")) << key;
    }
    EXPECT_EQ(queue->counts()->pending, 1u);

    // The fill-in ends; its batch goes at once.
    fill_in = false;
    controller.tick();
    bool done = false;
    for (int i = 0; i < 300 && !done; ++i) {
        auto e = events->recv(100ms);
        done = e && e->kind == TaskEvent::Kind::completed && e->key == "batch_0";
    }
    stop.request_stop();
    runner.join();
    EXPECT_TRUE(done);
}

}  // namespace
