// The scheduler's concurrency rules, the reset of a corrupt queue file, and the indexing
// chunks waiting on the queue's outcomes.
#include <atomic>
#include <thread>

#include "media/task_queue.hpp"
#include "media/thumbnail_cache.hpp"
#include "media/thumbnail_scheduler.hpp"
#include "media/thumbnail_chunks.hpp"
#include "media/thumbnail_serving.hpp"
#include "media_fixture.hpp"

namespace {

using namespace qm::media;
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

}  // namespace
