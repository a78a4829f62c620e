// The thumbnail generation run against a real task queue whose executor writes stand-in
// thumbnail files: batches, counters, one run at a time, stops (also during the scan), the
// watchdog, lag recovery and the final snapshot of every end; prefetch; the idle fill-in's gates.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/watch_catalogue.hpp"
#include "common/temp_dir.hpp"
#include "media/thumbnails/thumbnail_cache_maintenance.hpp"
#include "media/thumbnails/thumbnail_scheduler.hpp"
#include "media/thumbnails/thumbnail_task.hpp"
#include "core/ui_events.hpp"
#include "records/task_payloads.hpp"
#include "service/indexing/thumbnail_totals.hpp"
#include "service/thumbnails/thumbnail_cache_commands.hpp"
#include "service/thumbnails/thumbnail_auto_fill.hpp"
#include "service/thumbnails/thumbnail_generation.hpp"
#include "service/thumbnails/thumbnail_progress.hpp"

namespace gen_test {

namespace fs = std::filesystem;
using namespace qm;
using namespace std::chrono_literals;

// The four JPEG start bytes are what lets so short a file pass thumbnail_file_is_valid, which the
// tests rely on. The folder must already exist, since the stream neither creates it nor reports a
// failure here.
void write_stand_in(const std::string& path) {
    std::ofstream(path, std::ios::binary) << std::string("\xFF\xD8\xFF\xE0", 4) << "stand-in";
}

// A queue with a "thumbnails" module whose executor writes each payload's thumbnail, unless the
// gate is closed (it then waits) or the photo's name says "bad" (the batch fails).
struct QueueRig {
    // Declared first so that it is destroyed last, after the queue whose database lies inside it.
    qm_test::TempDir dir{"qm-gen"};
    media::ThumbnailLayout layout{dir.path / "thumbnails"};
    std::shared_ptr<core::TaskQueue> queue;
    std::jthread runner;
    std::mutex m;
    std::condition_variable cv;
    // The gate, guarded by m together with keys, because the executor runs on the queue's threads
    // while tests read and change both.
    bool open = true;
    // One entry for each execution, in the order the tasks started. With two workers that order
    // can vary between runs, so tests sort the list before comparing several batches.
    std::vector<std::string> keys;

    // A small event_capacity makes the run's listener fall behind. A concurrency of 1 keeps later
    // batches pending while one is held at the gate.
    explicit QueueRig(std::size_t event_capacity = 4096, unsigned concurrency = 2) {
        fs::create_directories(layout.dir());
        core::QueueOptions o;
        o.db_path = dir.path / "tasks.db";
        o.max_concurrency = concurrency;
        // One attempt makes a failing batch final at once. A retry would also add its key to keys
        // a second time.
        o.max_attempts = 1;
        o.event_capacity = event_capacity;
        o.modules.push_back(core::QueueModule{
            "thumbnails", {{"thumbnail", [this](core::TaskContext& c) -> Result<void> {
                                {
                                    std::unique_lock l(m);
                                    // The key is recorded before the wait, so a test can tell that
                                    // a held batch has started although it has written nothing
                                    // yet.
                                    keys.push_back(c.key());
                                    cv.wait(l, [&] { return open || c.stop_requested(); });
                                }
                                auto batch = parse_thumbnail_batch_payload(c.payload());
                                if (!batch) return std::unexpected(batch.error());
                                // The loop stops at the first bad photo and fails the whole batch,
                                // whatever it had already written for the items before it.
                                for (const auto& item : batch->images) {
                                    if (item.image_path.find("bad") != std::string::npos) return fail("bad photo");
                                    write_stand_in(item.thumb_path);
                                }
                                return {};
                            }}}});
        queue = *core::TaskQueue::open(std::move(o));
        // The thread holds its own reference to the queue and runs it until the destructor
        // requests a stop.
        runner = std::jthread([q = queue](std::stop_token st) { q->run(st); });
    }
    // The gate opens first, so that an executor waiting on it can return. The explicit join
    // matters because m, cv and keys are declared after runner and would be destroyed before the
    // jthread's own destructor joined, while an executor might still use them.
    ~QueueRig() {
        release();
        runner.request_stop();
        runner.join();
    }
    void hold() {
        std::lock_guard l(m);
        open = false;
    }
    void release() {
        {
            std::lock_guard l(m);
            open = true;
        }
        cv.notify_all();
    }
    // The photo list and the queue reference are copied into the callbacks, but layout is
    // borrowed, so the rig must outlive the env. With 100 timeouts of 50 ms the watchdog leaves
    // about 5 s, ample for these tiny writes.
    service::GenerationEnv env(std::vector<std::string> photos) {
        service::GenerationEnv e;
        e.list_photos = [photos] { return photos; };
        e.scheduler = [q = queue] { return q; };
        e.layout = &layout;
        e.tick = 50ms;
        e.max_timeouts = 100;
        return e;
    }
    // Builds paths without creating any files. The two-digit padding makes text order equal number
    // order: photos(3, "bad") gives bad00.jpg, bad01.jpg and bad02.jpg, which all sort before
    // p00.jpg.
    std::vector<std::string> photos(int n, std::string stem = "p") {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) out.push_back((dir.path / fmt::format("{}{:02}.jpg", stem, i)).string());
        return out;
    }
};

// Returns a copy, so a test that checks several fields against each other should take one snapshot
// and not call this for each field.
ThumbnailGenState state() { return bridge::thumbnail_gen_state_watch().get(); }

// Polls every 5 ms on the calling thread and returns as soon as the condition holds. The last call
// after the deadline gives a slow machine one more chance. The condition can run many times, so it
// must be harmless to repeat.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return f();
}

class Generation : public ::testing::Test {
protected:
    // The progress state is shared by the whole process, so without this reset a test could read
    // the status or counters of the test before it.
    void SetUp() override { service::reset_thumbnail_progress(); }
};

TEST_F(Generation, MakesEveryMissingThumbnailInBatchesOfFiveAndEndsDone) {
    QueueRig rig;
    auto photos = rig.photos(13);
    // This leaves 12 of the 13 photos, which split into batches of 5, 5 and 2.
    write_stand_in(rig.layout.thumbnail_path_for(photos[0]));  // already there: not submitted
    std::vector<std::string> light;
    auto env = rig.env(photos);
    env.spawn_light_records = [&](std::vector<std::string> p) { light = std::move(p); };
    auto r = service::run_thumbnail_generation(env);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (service::GenerationCounts{12, 0}));
    EXPECT_EQ(light.size(), 13u) << "the light-record pass gets every listed photo";
    // Read without the lock because all the batches have finished when the run returns, so no
    // executor adds keys any more.
    std::sort(rig.keys.begin(), rig.keys.end());
    EXPECT_EQ(rig.keys, (std::vector<std::string>{"batch_0", "batch_1", "batch_2"}));
    for (const auto& p : photos) EXPECT_TRUE(media::thumbnail_file_is_valid(rig.layout.thumbnail_path_for(p)));
    const auto s = state();
    EXPECT_FALSE(s.running);
    EXPECT_TRUE(s.done);
    EXPECT_EQ(s.status, "done");
    EXPECT_EQ(s.total, 12u);
    EXPECT_EQ(s.completed, 12u);
    // Each completed photo is either generated or failed. A change to the counters has to keep
    // this sum.
    EXPECT_EQ(s.generated + s.failed, s.completed);
    EXPECT_EQ(s.pending, 0u);
    EXPECT_FLOAT_EQ(s.percent, 100.0F);
    EXPECT_FALSE(service::thumbnail_generation_running());
}

TEST_F(Generation, FailedBatchesCountAsFailedAndTheCountersAddUp) {
    QueueRig rig;
    auto photos = rig.photos(5);
    auto bad = rig.photos(3, "bad");
    photos.insert(photos.end(), bad.begin(), bad.end());
    // A failed batch does not make the run itself an error: it still returns counts, with the
    // failures in the second number.
    auto r = service::run_thumbnail_generation(rig.env(photos));
    ASSERT_TRUE(r);
    // Sorted: bad00..bad02 and p00, p01 form batch_0 (fails), p02..p04 batch_1.
    EXPECT_EQ(*r, (service::GenerationCounts{3, 5}));
    // Completed includes failures: 3 made and 5 failed give 8.
    EXPECT_EQ(state().completed, 8u);
}

TEST_F(Generation, ASecondStartDuringARunAnswersAtOnceAndAStopEndsItCancelled) {
    QueueRig rig(4096, 1);
    // With one worker and the gate closed, the 12 photos give one started batch and two that stay
    // pending for the stop to remove.
    rig.hold();
    Result<service::GenerationCounts> first;
    std::thread t([&] { first = service::run_thumbnail_generation(rig.env(rig.photos(12))); });
    // Waits for both signs, the published status and a recorded key, so that the scan is over and
    // a batch is really held before the second start and the stop.
    ASSERT_TRUE(eventually([&] {
        if (state().status != "processing") return false;
        std::lock_guard l(rig.m);
        return !rig.keys.empty();
    }));
    // The refused start is a success with zero counts, not an error, so the counts alone do not
    // tell it from a run that found nothing missing.
    auto second = service::run_thumbnail_generation(rig.env(rig.photos(3, "other")));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (service::GenerationCounts{0, 0}));
    EXPECT_TRUE(state().running) << "the second start leaves the first run alone";
    // The stop comes before the release. The other way round, the batches could all finish first
    // and the run would end as done.
    service::stop_thumbnail_generation();
    rig.release();
    t.join();
    ASSERT_TRUE(first);
    const auto s = state();
    EXPECT_EQ(s.status, "cancelled");
    EXPECT_FALSE(s.running);
    // A cancelled run still closes its counters, so a progress display does not stay at a partial
    // value.
    EXPECT_EQ(s.completed, s.total);
    // The pending batches left the queue.
    EXPECT_TRUE(eventually([&] { return rig.queue->counts()->pending == 0; }));
}

TEST_F(Generation, AStopDuringTheScanEndsTheRunToo) {
    QueueRig rig;
    auto env = rig.env({});
    const auto photos = rig.photos(7);
    // The stop is called from inside the listing callback, so it arrives after the run has started
    // but before any batch exists. The run must remember it and not clear it when the scan ends.
    env.list_photos = [&] {
        service::stop_thumbnail_generation();
        return photos;
    };
    auto r = service::run_thumbnail_generation(env);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->generated, 0u);
    EXPECT_EQ(state().status, "cancelled");
    EXPECT_FALSE(state().running);
}

TEST_F(Generation, WithoutAQueueTheRunFailsAndLeavesNoPhantomRun) {
    QueueRig rig;
    auto env = rig.env(rig.photos(3));
    // The callback itself is set but returns a null queue, which the run must report as an error
    // after withdrawing its running state.
    env.scheduler = [] { return std::shared_ptr<core::TaskQueue>(); };
    auto r = service::run_thumbnail_generation(env);
    ASSERT_FALSE(r);
    EXPECT_FALSE(state().running);
    EXPECT_FALSE(service::thumbnail_generation_running());
}

TEST_F(Generation, TheWatchdogGivesUpOnAParkedQueueAndCancelsItsBatches) {
    QueueRig rig;
    // A limit of 0 keeps the group's batches from starting, so no completion arrives and the
    // watchdog alone can end the run, after 3 timeouts of 20 ms.
    rig.queue->set_group_limit("backfill", 0);
    auto env = rig.env(rig.photos(6));
    env.tick = 20ms;
    env.max_timeouts = 3;
    auto r = service::run_thumbnail_generation(env);
    ASSERT_TRUE(r);
    // All 6 photos, in batches of 5 and 1, count as failed. Giving up still ends as done, since
    // cancelled is the status of a requested stop.
    EXPECT_EQ(*r, (service::GenerationCounts{0, 6}));
    EXPECT_EQ(state().status, "done");
    // Checked without polling: the batches must have left the queue by the time the run returns.
    EXPECT_EQ(rig.queue->counts()->pending, 0u);
}

// The queue outlives runs: a batch of an earlier run (killed, so pending again at start-up; or
// stopped while it ran) may still sit under "batch_0". This run's first batch must still be
// queued, and the old batch's completion must not count this run's photos as made.
TEST_F(Generation, AnEarlierRunsBatchUnderTheSameKeyNeitherSwallowsNorStandsInForThisRunsPhotos) {
    QueueRig rig;
    // Parking the group keeps the old batch pending, so that its key is still taken when the run
    // submits its own batch_0.
    rig.queue->set_group_limit("backfill", 0);
    const auto old = rig.photos(2, "old");
    auto leftover = media::build_thumbnail_batch_submission(
        "batch_0", {{old[0], rig.layout.thumbnail_path_for(old[0]), std::string(), std::nullopt},
                    {old[1], rig.layout.thumbnail_path_for(old[1]), std::string(), std::nullopt}},
        std::string(media::kBackfillGroup));
    leftover.tags.emplace_back(media::kManualBatchTag, media::kManualBatchTagValue);
    ASSERT_TRUE(rig.queue->submit(media::kThumbnailModule, leftover));

    const auto photos = rig.photos(7);
    Result<service::GenerationCounts> r;
    std::thread t([&] { r = service::run_thumbnail_generation(rig.env(photos)); });
    ASSERT_TRUE(eventually([&] { return state().status == "processing"; }));
    // Opened once the run is processing, so the old batch and the new ones execute while the run
    // is listening.
    rig.queue->set_group_limit("backfill", 2);
    t.join();
    ASSERT_TRUE(r) << r.error().message;
    // The run counts its own 7 photos, in batches of 5 and 2. The 2 photos of the old batch must
    // not appear in the sum.
    EXPECT_EQ(*r, (service::GenerationCounts{7, 0}));
    // The counts alone could be right by mistake if the old batch's completion were credited to
    // this run, so the files are checked too.
    for (const auto& p : photos) EXPECT_TRUE(media::thumbnail_file_is_valid(rig.layout.thumbnail_path_for(p))) << p;
}

TEST_F(Generation, ALaggedListenerRecoversFinishedBatchesFromTheFiles) {
    QueueRig rig(1);  // every burst of events overflows the listener
    auto r = service::run_thumbnail_generation(rig.env(rig.photos(20)));
    ASSERT_TRUE(r);
    // Four batches of 5 must add up to exactly 20: a lost completion would lower the sum, and one
    // counted both from its event and from its file would raise it.
    EXPECT_EQ(*r, (service::GenerationCounts{20, 0}));
}

TEST_F(Generation, NothingMissingPublishesNothing) {
    QueueRig rig;
    auto photos = rig.photos(2);
    for (const auto& p : photos) write_stand_in(rig.layout.thumbnail_path_for(p));
    auto r = service::run_thumbnail_generation(rig.env(photos));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (service::GenerationCounts{0, 0}));
}

// A photo saved over in place keeps its thumbnail's name; a run (and a prefetch) makes the
// thumbnail again when it is older than the photo, and leaves the current one alone.
TEST_F(Generation, AThumbnailOlderThanItsPhotoIsMadeAgain) {
    QueueRig rig;
    const auto photos = rig.photos(2);
    for (const auto& p : photos) {
        // The photo has to exist here, because its modification time is what the thumbnail's is
        // compared with. The thumbnail is written after it and so starts out current.
        std::ofstream(p) << "photo";
        write_stand_in(rig.layout.thumbnail_path_for(p));
    }
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(rig.layout.thumbnail_path_for(photos[0]), now - 60min);  // made before the edit
    auto r = service::run_thumbnail_generation(rig.env(photos));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (service::GenerationCounts{1, 0}));
    EXPECT_EQ(rig.keys, (std::vector<std::string>{"batch_0"}));
    // The one-minute margin allows for file systems with coarse timestamps, yet is far from the 60
    // minutes set above.
    EXPECT_GT(fs::last_write_time(rig.layout.thumbnail_path_for(photos[0])), now - 1min) << "written anew";

    // Now the roles are swapped: the first thumbnail is fresh from the run and the second is
    // outdated.
    fs::last_write_time(rig.layout.thumbnail_path_for(photos[1]), now - 60min);
    ASSERT_TRUE(service::prefetch_thumbnails(photos, rig.queue.get(), rig.layout));
    // Prefetch submits without waiting for the work, hence the polling. Its tasks are keyed by the
    // photo's path, not by a batch number.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard l(rig.m);
        return rig.keys.size() == 2 && rig.keys[1] == photos[1];
    }));
}

// A source folder inside another is walked as its own source too: each of its photos is still
// one photo to the run (it was listed, counted and made twice: 20 made for 18 files).
TEST_F(Generation, APhotoOfANestedSourceFolderIsListedCountedAndMadeOnce) {
    QueueRig rig;
    const fs::path outer = rig.dir.path / "pictures", inner = outer / "wall";
    fs::create_directories(inner);
    std::vector<std::string> files;
    // The outer folder holds 3 photos and the inner one 4. Walking both sources without removing
    // duplicates would list 3 + 4 + 4 = 11 files. Names such as shot_0.jpg occur in both folders,
    // so photos must be told apart by full path.
    for (const auto& [dir, n] : {std::pair{outer, 3}, std::pair{inner, 4}})
        for (int i = 0; i < n; ++i) {
            const fs::path p = dir / fmt::format("shot_{}.jpg", i);
            std::ofstream(p, std::ios::binary) << std::string(60'000, 'x');  // a photo's size
            files.push_back(p.string());
        }
    const std::vector<std::string> sources{outer.string(), inner.string()};
    auto listed = service::list_source_photo_files(sources, {});
    std::sort(listed.begin(), listed.end());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(listed, files) << "each file once, the nested folder's included";

    auto env = rig.env({});
    env.list_photos = [&] { return service::list_source_photo_files(sources, {}); };
    auto r = service::run_thumbnail_generation(env);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (service::GenerationCounts{7, 0}));
    EXPECT_EQ(state().total, 7u);
    EXPECT_EQ(state().completed, 7u);
    std::sort(rig.keys.begin(), rig.keys.end());
    // Seven photos make one batch of 5 and one of 2. Counting the nested photos twice would have
    // needed a third batch.
    EXPECT_EQ(rig.keys, (std::vector<std::string>{"batch_0", "batch_1"}));
}

TEST(Prefetch, SubmitsEachMissingPathOnceAndNeedsAQueueOnlyWhenSomethingIsMissing) {
    QueueRig rig;
    // The closed gate keeps both missing thumbnails unwritten while the keys are examined. The
    // rig's two workers let both tasks start and record their keys before waiting.
    rig.hold();
    auto photos = rig.photos(3);
    write_stand_in(rig.layout.thumbnail_path_for(photos[1]));
    std::ofstream(rig.layout.thumbnail_path_for(photos[2]));  // empty: not a valid thumbnail
    // Four paths lead to two tasks: photos[0] is given twice but submitted once, photos[1] has a
    // valid thumbnail, and photos[2] has an empty file that counts as missing.
    ASSERT_TRUE(service::prefetch_thumbnails({photos[2], photos[0], photos[1], photos[0]}, rig.queue.get(), rig.layout));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(rig.m);
        return rig.keys.size() == 2;
    }));
    {
        std::lock_guard l(rig.m);
        std::sort(rig.keys.begin(), rig.keys.end());
        EXPECT_EQ(rig.keys, (std::vector<std::string>{photos[0], photos[2]}));
    }
    rig.release();
    EXPECT_TRUE(service::prefetch_thumbnails({photos[1]}, nullptr, rig.layout)) << "nothing missing, no queue needed";
    // The same null queue is an error as soon as one thumbnail is missing.
    auto refused = service::prefetch_thumbnails({rig.photos(1, "x")[0]}, nullptr, rig.layout);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::not_ready);
}

TEST(IdleFillIn, SwitchGapIntervalAndTheActiveFlag) {
    // Surrounding spaces are ignored and then just "1" disables the fill-in. Other words, "true"
    // included, leave it on, as does an unset value.
    struct Case {
        std::optional<std::string_view> value;
        bool disabled;
    } switches[] = {{" 1 ", true}, {"1", true}, {"true", false}, {"0", false}, {"yes", false}, {std::nullopt, false}};
    for (const auto& c : switches)
        EXPECT_EQ(service::parse_disable_thumb_backfill(c.value), c.disabled) << c.value.value_or("(unset)");

    // A clock moved by hand, so the 600 s interval is tested without sleeping.
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::uint64_t count = 951, total = 1000;
    bool running = false, active_during_run = false;
    int runs = 0;
    service::AutoFillEnv env;
    env.generation_running = [&] { return running; };
    env.now = [&] { return now; };
    env.count_thumbnails = [&] { return count; };
    env.photo_total = [&] { return total; };
    env.run_generation = [&]() -> Result<service::GenerationCounts> {
        ++runs;
        active_during_run = media::thumb_auto_fill_active().load();
        // The run fails on purpose: attempt still returns true, because its result says that a run
        // was started, not that it succeeded.
        return fail("stand-in failure");
    };
    service::IdleFillIn fill;
    // The gap is 1000 - 951 = 49, one below the threshold. This refusal still counts as an attempt
    // and starts the 600 s interval, which is why the call 599 s later is refused although the gap
    // is then 50.
    EXPECT_FALSE(fill.attempt(env)) << "gap 49 is left alone";
    // The thumbnail count is published even when no run follows.
    EXPECT_EQ(bridge::thumbnail_gen_state_watch().get().thumbnail_count, 951u);
    count = 950;
    now += 599s;
    EXPECT_FALSE(fill.attempt(env)) << "599 s after the last attempt";
    now += 1s;
    EXPECT_TRUE(fill.attempt(env)) << "gap 50, 600 s later";
    EXPECT_TRUE(active_during_run);
    EXPECT_FALSE(media::thumb_auto_fill_active().load()) << "cleared after a failed run";
    now += 700s;
    running = true;
    EXPECT_FALSE(fill.attempt(env)) << "a run under way";
    running = false;
    // No time passes between these two calls. Had the refused one moved the stamp, this one would
    // be 0 s after it and be refused as well.
    EXPECT_TRUE(fill.attempt(env)) << "the running check did not move the stamp";
    now += 700s;
    // Enough time has passed and the gap is still 50, so the switch is the sole reason for this
    // refusal.
    env.disabled = true;
    EXPECT_FALSE(fill.attempt(env));
    EXPECT_EQ(runs, 2);
}

TEST(ThumbnailCacheClear, APendingTaskSurvivesAClearAndARestart) {
    qm_test::TempDir dir("qm-clear");
    const fs::path thumbs = dir.path / "thumbnails";
    fs::create_directories(thumbs);
    write_stand_in((thumbs / "v3_aaaaaaaaaaaa.jpg").string());
    // Each call opens a queue on the same database file, which stands for a restart of the
    // program.
    auto open = [&] {
        core::QueueOptions o;
        o.db_path = dir.path / "tasks.db";
        o.modules.push_back(core::QueueModule{"thumbnails", {{"thumbnail", [](core::TaskContext&) -> Result<void> {
                                                                   return {};
                                                               }}}});
        return *core::TaskQueue::open(std::move(o));
    };
    {
        // The inner scope closes this queue before the second one opens the same file.
        auto q = open();  // never run: the task stays pending
        core::TaskSubmission s;
        s.type = "thumbnail";
        s.key = "k";
        s.group = "interactive";
        ASSERT_TRUE(q->submit("thumbnails", s));
    }
    // Atomic because the purge may call back from another thread than the one polling here.
    std::atomic<bool> purged{false};
    EXPECT_EQ(media::clear_thumbnail_files(thumbs, [&] { purged = true; }), 1u);
    ASSERT_TRUE(eventually([&] { return purged.load(); }));
    // Follows directly on the callback without polling, so the purge must drop its running flag
    // before it calls back.
    EXPECT_FALSE(media::thumbnail_purge_running());
    EXPECT_TRUE(fs::exists(thumbs / "cache_version"));
    EXPECT_EQ(media::thumbnail_cache_stats(thumbs).count, 0u) << "only the marker is left, which is no cached image";
    auto q = open();
    EXPECT_EQ(q->counts()->pending, 1u);
}

// The UI forgets its thumbnail URLs on the first event and refreshes the cache statistics on
// the second: clearing sends "thumbnail-cache-cleared" before it answers, and the purge of the
// moved-aside files ends with "thumbnail-purge-finished", both with a null payload.
TEST(ThumbnailCacheClear, SendsClearedBeforeItAnswersAndPurgeFinishedWhenTheOldFilesAreGone) {
    qm_test::TempDir dir("qm-clear-events");
    const fs::path thumbs = dir.path / "thumbnails";
    fs::create_directories(thumbs);
    for (const char* name : {"v3_aaaaaaaaaaaa.jpg", "v3_bbbbbbbbbbbb.jpg"}) write_stand_in((thumbs / name).string());
    std::mutex m;
    std::vector<ui_events::Event> seen;
    // The handler may run on the purge's thread, so seen is guarded by m. The prefix filter keeps
    // unrelated events out of the exact comparison at the end.
    const auto id = ui_events::subscribe([&](const ui_events::Event& e) {
        if (!e.name.starts_with("thumbnail-")) return;
        std::lock_guard lock(m);
        seen.push_back(e);
    });
    const auto names = [&] {
        std::lock_guard lock(m);
        std::vector<std::string> out;
        for (const auto& e : seen) out.push_back(e.name + " " + e.data);
        return out;
    };
    const auto answer = service::clear_thumbnail_cache(thumbs);
    // Taken at once after the answer and before any waiting, as this copy is the proof that the
    // first event was not sent later.
    const auto at_answer = names();
    ASSERT_TRUE(eventually([&] { return names().size() == 2; }));
    // The handler refers to m and seen on this stack frame, so it must be removed before they go
    // out of scope.
    ui_events::unsubscribe(id);
    EXPECT_EQ(answer, 2u);
    // Searches the list and does not compare it whole, because a fast purge may have added its own
    // event by then.
    EXPECT_NE(std::find(at_answer.begin(), at_answer.end(), "thumbnail-cache-cleared null"), at_answer.end())
        << "sent before the command answers";
    auto all = names();
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"thumbnail-cache-cleared null", "thumbnail-purge-finished null"}));
    EXPECT_FALSE(media::thumbnail_purge_running());
    EXPECT_EQ(media::thumbnail_cache_stats(thumbs).count, 0u);
}

}  // namespace gen_test
