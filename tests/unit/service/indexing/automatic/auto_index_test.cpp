#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bridge/watch_catalogue.hpp"
#include "bridge/watch_updates.hpp"
#include "common/indexing_fixture.hpp"
#include "core/shared_state.hpp"
#include "db/photo_library.hpp"
#include "db/sql/library_database.hpp"
#include "media/decode/photo_metadata.hpp"
#include "platform/inotify_watch.hpp"
#include "service/indexing/automatic/auto_indexer.hpp"
#include "service/indexing/automatic/folder_watcher.hpp"
#include "service/indexing/automatic/incremental_embed.hpp"
#include "service/indexing/automatic/path_debouncer.hpp"
#include "service/indexing/automatic/startup_reconcile.hpp"
#include "service/indexing/work_resume.hpp"
#include "service/library/changed_photos.hpp"
#include "service/library/scope/photo_scope.hpp"
#include "service/library/folders/source_status.hpp"
#include "unit/db/db_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm;
using namespace qm::service;
using namespace std::chrono_literals;
using Clock = PathDebouncer::Clock;

TEST(PathDebouncer, BurstsBecomeOneReportDecidedByTheLastEvent) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, bool>> events;  // (ms, removed) for "/p/a.jpg"
        int look_at_ms;
        std::vector<DebouncedPath> expected;
    };
    const std::vector<Case> cases = {
        {"many writes, one report", {{0, false}, {100, false}, {300, false}, {500, false}}, 1100, {{"/p/a.jpg", false}}},
        {"not ready before 600 ms of quiet", {{0, false}, {500, false}}, 1099, {}},
        {"save by delete and create is a change", {{0, true}, {50, false}}, 700, {{"/p/a.jpg", false}}},
        {"created then deleted is a removal", {{0, false}, {50, true}}, 700, {{"/p/a.jpg", true}}},
    };
    for (const auto& c : cases) {
        PathDebouncer d;
        const auto t0 = Clock::now();
        for (auto [ms, removed] : c.events) d.note("/p/a.jpg", removed, t0 + std::chrono::milliseconds(ms));
        EXPECT_EQ(d.take_ready(t0 + std::chrono::milliseconds(c.look_at_ms)), c.expected) << c.name;
    }
}

TEST(PathDebouncer, PathsAreApartAndAnUnmountDropsOnlyItsRemovals) {
    PathDebouncer d;
    const auto t0 = Clock::now();
    d.note("/m/usb/x.jpg", true, t0);
    d.note("/m/usb/y.jpg", false, t0);
    d.note("/m/usb2/z.jpg", true, t0);
    d.note("/p/late.jpg", false, t0 + 400ms);
    EXPECT_EQ(d.next_deadline(), t0 + 600ms);
    d.forget_removals_under("/m/usb/");
    const std::vector<DebouncedPath> first = {{"/m/usb/y.jpg", false}, {"/m/usb2/z.jpg", true}};
    EXPECT_EQ(d.take_ready(t0 + 700ms), first);
    EXPECT_EQ(d.size(), 1u);
    EXPECT_EQ(d.take_ready(t0 + 1000ms), (std::vector<DebouncedPath>{{"/p/late.jpg", false}}));
}

TEST(PendingPaths, HandOverRulesAndTheBatteryPause) {
    PendingPaths one(1);
    EXPECT_TRUE(one.add("/a.jpg")) << "batch size 1: every path at once";
    PendingPaths zero(0);
    EXPECT_TRUE(zero.add("/a.jpg"));

    PendingPaths p(3);
    EXPECT_FALSE(p.add("/b.jpg"));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(p.add("/a.jpg")) << "a repeated path counts once";
    auto paused = p.hand_over(true);
    EXPECT_EQ(paused.kind, PendingPaths::HandOver::paused);
    EXPECT_TRUE(paused.report_pause);
    EXPECT_TRUE(p.add("/c.jpg"));
    EXPECT_TRUE(p.add("/d.jpg")) << "pending grows past the batch size while paused";
    auto still = p.hand_over(true);
    EXPECT_EQ(still.kind, PendingPaths::HandOver::paused);
    EXPECT_FALSE(still.report_pause) << "the pause is reported once";
    auto mains = p.hand_over(false);
    ASSERT_EQ(mains.kind, PendingPaths::HandOver::batch);
    EXPECT_EQ(mains.batch, (std::vector<std::string>{"/a.jpg", "/b.jpg", "/c.jpg", "/d.jpg"}));
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(p.hand_over(false).kind, PendingPaths::HandOver::none);
    p.add("/e.jpg");
    EXPECT_TRUE(p.hand_over(true).report_pause) << "a new pause is reported again";
}

// A backlog (the start-up walk's, a card copied in) is taken in large batches, the oldest paths
// first, whatever the batch size: one-file batches at 35 a minute never caught up.
TEST(PendingPaths, ABacklogGoesInLargeBatchesOldestFirst) {
    PendingPaths p(20, 50);
    for (int i = 0; i < 120; ++i) p.add(fmt::format("/p/{:03}.jpg", 119 - i));
    std::vector<std::size_t> sizes;
    std::vector<std::string> firsts;
    while (!p.empty()) {
        auto out = p.hand_over(false);
        ASSERT_EQ(out.kind, PendingPaths::HandOver::batch);
        EXPECT_TRUE(std::is_sorted(out.batch.begin(), out.batch.end()));
        sizes.push_back(out.batch.size());
        firsts.push_back(out.batch.front());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
    EXPECT_EQ(firsts, (std::vector<std::string>{"/p/070.jpg", "/p/020.jpg", "/p/000.jpg"})) << "by arrival";

    PendingPaths one(1);
    for (const char* path : {"/p/a.jpg", "/p/b.jpg", "/p/c.jpg"}) EXPECT_TRUE(one.add(path));
    EXPECT_EQ(one.hand_over(false).batch.size(), 3u) << "a batch size of 1 still takes what waited as one batch";
}

// A change reported while the start-up walk's backlog waits goes in the next batch, not behind
// the whole backlog (a photo edited, then moved, is taken in before its move finds it stale).
TEST(PendingPaths, ChangesGoBeforeTheBacklog) {
    PendingPaths p(20, 50);
    for (int i = 0; i < 120; ++i) p.add(fmt::format("/p/{:03}.jpg", i), true);
    p.add("/p/new.jpg");
    p.add("/p/100.jpg");  // a backlog path changed meanwhile
    p.add("/p/001.jpg", true);  // found again by a later walk: its turn stays
    const auto first = p.hand_over(false).batch;
    ASSERT_EQ(first.size(), 50u);
    EXPECT_TRUE(std::binary_search(first.begin(), first.end(), "/p/new.jpg")) << "a change takes the next batch";
    EXPECT_TRUE(std::binary_search(first.begin(), first.end(), "/p/100.jpg")) << "a changed backlog path too";
    EXPECT_TRUE(std::binary_search(first.begin(), first.end(), "/p/000.jpg")) << "then the backlog by arrival";
    EXPECT_FALSE(std::binary_search(first.begin(), first.end(), "/p/048.jpg"));
    std::size_t rest = 0;
    while (!p.empty()) rest += p.hand_over(false).batch.size();
    EXPECT_EQ(rest, 71u) << "each path once";
}

// A path that vanished leaves the pending set at once; a followed move takes its pending paths
// along, so what waited is indexed where it is now.
TEST(PendingPaths, VanishedPathsLeaveAndMovedOnesFollow) {
    struct Case {
        const char* why;
        std::function<void(PendingPaths&)> change;
        std::vector<std::string> batch;
    };
    const std::vector<Case> cases = {
        {"a deleted file", [](PendingPaths& p) { p.forget("/p/d/a.jpg", false); },
         {"/p/d/e/b.jpg", "/p/dd/c.jpg", "/p/x.jpg"}},
        {"a folder gone: what is below it, not its namesake sibling", [](PendingPaths& p) { p.forget("/p/d", true); },
         {"/p/dd/c.jpg", "/p/x.jpg"}},
        {"a file renamed", [](PendingPaths& p) { p.moved("/p/x.jpg", "/p/y.jpg", false); },
         {"/p/d/a.jpg", "/p/d/e/b.jpg", "/p/dd/c.jpg", "/p/y.jpg"}},
        {"a folder moved", [](PendingPaths& p) { p.moved("/p/d", "/q/d", true); },
         {"/p/dd/c.jpg", "/p/x.jpg", "/q/d/a.jpg", "/q/d/e/b.jpg"}},
        {"moved onto a path that waits too: once", [](PendingPaths& p) { p.moved("/p/x.jpg", "/p/dd/c.jpg", false); },
         {"/p/d/a.jpg", "/p/d/e/b.jpg", "/p/dd/c.jpg"}},
        {"a path that is not pending", [](PendingPaths& p) { p.forget("/p/z.jpg", false); },
         {"/p/d/a.jpg", "/p/d/e/b.jpg", "/p/dd/c.jpg", "/p/x.jpg"}},
    };
    for (const auto& c : cases) {
        PendingPaths p(20);
        for (const char* path : {"/p/d/a.jpg", "/p/d/e/b.jpg", "/p/dd/c.jpg", "/p/x.jpg"}) p.add(path);
        c.change(p);
        EXPECT_EQ(p.hand_over(false).batch, c.batch) << c.why;
        EXPECT_TRUE(p.empty()) << c.why;
    }
}

// Batches run one after another: what arrives while one runs waits, and goes as one batch when
// it ends (at once when it reached the batch size or the quiet period passed meanwhile), without
// the paths that vanished in between.
TEST(AutoIndexWorker, WhileABatchRunsArrivalsWaitAndGoAsOneBatchWhenItEnds) {
    boost::asio::io_context io;
    std::vector<std::vector<std::string>> batches;
    std::vector<std::function<void()>> ends;
    auto worker = std::make_shared<AutoIndexWorker>(io, 1s, 2, [] { return false; },
                                                    [&](std::vector<std::string> b, std::function<void()> ended) {
                                                        batches.push_back(std::move(b));
                                                        ends.push_back(std::move(ended));
                                                    });
    const auto settle = [&] {
        io.restart();
        io.poll();
    };
    worker->send("/p/a.jpg");
    worker->send("/p/b.jpg");
    settle();
    ASSERT_EQ(batches.size(), 1u);
    for (const char* p : {"/p/c.jpg", "/p/d.jpg", "/p/e.jpg", "/p/f.jpg", "/p/g.jpg"}) worker->send(p);
    worker->forget("/p/e.jpg", false);
    settle();
    EXPECT_EQ(batches.size(), 1u) << "no second batch beside the running one";
    ends.back()();
    settle();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches.back(), (std::vector<std::string>{"/p/c.jpg", "/p/d.jpg", "/p/f.jpg", "/p/g.jpg"}));

    worker->send("/p/h.jpg");  // below the batch size: it waits for the quiet period
    io.restart();
    io.run_for(1500ms);
    EXPECT_EQ(batches.size(), 2u);
    ends.back()();
    settle();
    ASSERT_EQ(batches.size(), 3u) << "the quiet period passed while the batch ran";
    EXPECT_EQ(batches.back(), (std::vector<std::string>{"/p/h.jpg"}));
}

// The pause is reported once, at the first refused hand-over; a batch that was running then
// and ends later must not leave its own "done" on IndexState while paths are held back.
TEST(AutoIndexWorker, ABatchEndingDuringABatteryPauseLeavesThePauseShown) {
    struct Case {
        const char* why;
        bool back_on_mains_before_the_end;
        qm::AutoIndexStatus shown;
        std::size_t batches;
    };
    const Case cases[] = {
        {"paused while the batch ran", false, qm::AutoIndexStatus::paused_battery, 1},
        {"the pause is over when the batch ends: the held path goes", true, qm::AutoIndexStatus::started, 2},
    };
    for (const auto& c : cases) {
        bridge::index_state_watch().set({});
        boost::asio::io_context io;
        std::atomic<bool> battery{false};
        std::vector<std::vector<std::string>> batches;
        std::vector<std::function<void()>> ends;
        auto worker = std::make_shared<AutoIndexWorker>(
            io, 1s, 1, [&] { return battery.load(); },
            [&](std::vector<std::string> b, std::function<void()> ended) {
                bridge::index_state_started(b.size());
                batches.push_back(std::move(b));
                ends.push_back(std::move(ended));
            });
        const auto settle = [&] {
            io.restart();
            io.poll();
        };
        worker->send("/p/a.jpg");
        settle();
        ASSERT_EQ(batches.size(), 1u) << c.why;
        battery = true;
        worker->send("/p/b.jpg");
        settle();
        if (c.back_on_mains_before_the_end) battery = false;
        bridge::index_state_batch_done(1, 0);
        ends.front()();
        settle();
        EXPECT_EQ(bridge::index_state_watch().get().auto_index_status, c.shown) << c.why;
        EXPECT_EQ(batches.size(), c.batches) << c.why;
    }
    bridge::index_state_watch().set({});
}

TEST(AutoIndexRules, QuietPeriodAndTouchedFolders) {
    EXPECT_EQ(quiet_period(0), 1s);
    EXPECT_EQ(quiet_period(5), 5s);
    const std::vector<std::string> folders = {"/p/Photos/", "/p/photos", "/p/Photos2", "/q"};
    EXPECT_EQ(touched_folders(folders, {"/p/Photos/a.jpg", "/p/Photos2/b/c.jpg"}),
              (std::vector<std::string>{"/p/Photos/", "/p/Photos2"}))
        << "case kept; a sibling whose name begins with the folder's is not touched";
    EXPECT_TRUE(touched_folders(folders, {"/elsewhere/a.jpg"}).empty());
}

// The watcher keeps watching a folder taken out of the library while the program runs: a batch
// keeps only what the source folders hold now.
TEST(AutoIndexRules, ABatchKeepsOnlyPathsOfTheSourceFoldersAsTheyAreNow) {
    const std::vector<std::string> folders = {"/p/Photos/", "/q"};
    const ExcludedSubdirs excluded = {{"/p/Photos/", {"/p/Photos/private"}}};
    struct Case {
        const char* path;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"/p/Photos/a.jpg", true},          {"/p/Photos/trip/b.jpg", true}, {"/q/c.jpg", true},
        {"/p/Removed/d.jpg", false},        {"/p/Photos2/e.jpg", false},    {"/p/Photos/private/f.jpg", false},
        {"/p/photos/g.jpg", false},         {"/p/Photos", false},
    };
    for (const auto& c : cases) EXPECT_EQ(in_source_folders(folders, excluded, c.path), c.kept) << c.path;
    EXPECT_FALSE(in_source_folders({}, {}, "/p/Photos/a.jpg"));
}

// A burst of batches that wait (for the indexing permit, say) takes one thread of the pool the
// commands share; a command posted after them still runs.
TEST(AutoIndexRules, WaitingBatchesLeaveThePoolToTheCommands) {
    boost::asio::thread_pool pool(4);
    SerialJobs batches(pool);
    std::promise<void> permit;
    std::shared_future<void> free = permit.get_future().share();
    std::atomic<int> running{0}, most{0};
    for (int i = 0; i < 8; ++i) {
        batches.post([&, free] {
            most = std::max(most.load(), ++running);
            free.wait();
            --running;
        });
    }
    std::promise<void> answered;
    auto answer = answered.get_future();
    boost::asio::post(pool, [&] { answered.set_value(); });
    EXPECT_EQ(answer.wait_for(5s), std::future_status::ready) << "a command behind the batches is not starved";
    permit.set_value();
    pool.join();
    EXPECT_EQ(most.load(), 1) << "one batch at a time";
}

TEST(AutoIndexRules, TheWatcherTestsTable) {
    it::TempDir dir;
    const fs::path root = dir.path / "Photos";
    struct Case {
        std::string rel;
        std::size_t size;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"a.JPG", 60'000, true},          {"b.Jpeg", 60'000, true},      {"c.tif", 60'000, false},
        {"d.tiff", 60'000, true},         {".jpg", 60'000, false},        {"e.tar.jpg", 60'000, true},
        {"f.jpg", 51'199, false},         {"g.jpg", 51'200, true},        {"old/h.jpg", 60'000, false},
        {"older/i.jpg", 60'000, true},    {"$Recycle.Bin/j.jpg", 60'000, false},
        {".Trash-1000/k.jpg", 60'000, false}, {"l.txt", 60'000, false},
    };
    for (const auto& c : cases) it::write_sized(root / c.rel, c.size);
    const auto excluded = collect_excluded_dirs({root.string()}, {{root.string(), {(root / "old").string()}}});
    for (const auto& c : cases) EXPECT_EQ(passes_watch_tests((root / c.rel).string(), excluded), c.passes) << c.rel;
    EXPECT_FALSE(passes_watch_tests((root / "gone.jpg").string(), excluded)) << "a missing file is dropped";
}

// The watcher judges a path as the walk judges an entry, so a file the full scan leaves out
// never comes in through a change event either.
TEST(AutoIndexRules, TheWatcherAndTheWalkAgreeOnLinks) {
    it::TempDir dir;
    const fs::path root = dir.path / "Photos";
    it::write_sized(root / "a.jpg", 60'000);
    it::write_sized(dir.path / "outside.jpg", 60'000);
    it::write_sized(dir.path / "far" / "b.jpg", 60'000);
    fs::create_symlink("a.jpg", root / "link-to-a.jpg");
    fs::create_symlink(dir.path / "outside.jpg", root / "link-out.jpg");
    fs::create_directory_symlink(dir.path / "far", root / "far.jpg");
    struct Case {
        std::string rel;
        bool photo;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"a.jpg", true, "a plain photo"},
        {"link-to-a.jpg", false, "a link to a photo beside it: its own size is a few bytes"},
        {"link-out.jpg", false, "a link to a photo outside the source folder"},
        {"far.jpg", false, "a link to a folder is walked, not collected"},
        {"far.jpg/b.jpg", true, "a photo reached through a folder link"},
    };
    const auto found = collect_photo_paths({root.string()});
    for (const auto& c : cases) {
        const std::string path = (root / c.rel).string();
        EXPECT_EQ(std::count(found.begin(), found.end(), path), c.photo ? 1 : 0) << "walk: " << c.why;
        EXPECT_EQ(passes_watch_tests(path, {}), c.photo) << "watcher: " << c.why;
    }
}

TEST(ResumeSorting, UnfinishedFoldersGoToTheirGroups) {
    SourceStatuses rows;
    const auto row = [](std::string status, bool manual) {
        SourceStatus s;
        s.status = std::move(status);
        s.stopped_manually = manual;
        return s;
    };
    rows.sources["/p/a"] = row("scanning", false);
    rows.sources["/p/b"] = row("stopped", true);
    rows.sources["/p/c"] = row("stopped", false);
    rows.sources["/p/d"] = row("embedding", false);  // removed from the settings
    rows.sources["/p/e"] = row("done", false);
    rows.sources["/p/f"] = row("error", false);
    auto s = sort_unfinished_sources(rows, {"/p/a/", "/p/b", "/p/c", "/p/e", "/p/f"});
    EXPECT_EQ(s.to_resume, (std::vector<std::string>{"/p/a", "/p/c"}));
    EXPECT_EQ(s.stopped_by_user, (std::vector<std::string>{"/p/b"}));
    EXPECT_EQ(s.removed, (std::vector<std::string>{"/p/d"}));

    auto none = sort_unfinished_sources(rows, {});
    EXPECT_TRUE(none.to_resume.empty()) << "an empty folder list re-indexes nothing";
    EXPECT_TRUE(none.stopped_by_user.empty());
    EXPECT_EQ(none.removed, (std::vector<std::string>{"/p/a", "/p/b", "/p/c", "/p/d"}));

    // A folder this run reported scanning (the first-run guide's new folder) is its own scan.
    auto ours = sort_unfinished_sources(rows, {"/p/a/", "/p/b", "/p/c", "/p/e", "/p/f"},
                                        [](std::string_view dir) { return dir == "/p/c"; });
    EXPECT_EQ(ours.to_resume, (std::vector<std::string>{"/p/a"}));
    EXPECT_EQ(ours.scanned_this_run, (std::vector<std::string>{"/p/c"}));
}

// Reports of the UI while the database is not open yet still count: the resume reads them later.
TEST(ResumeSorting, ScanningReportsOfThisRunAreKeptByFolderKey) {
    update_source_status(nullptr, {"/resume-test/new/", "scanning", {}, {}, {}, {}, {}});
    update_source_status(nullptr, {"/resume-test/finished", "done", {}, {}, {}, {}, {}});
    EXPECT_TRUE(reported_scanning_this_run("/resume-test/new"));
    EXPECT_FALSE(reported_scanning_this_run("/resume-test/finished"));
    EXPECT_FALSE(reported_scanning_this_run("/resume-test/other"));
}

TEST(StartupReconcile, NewAndRewrittenFilesQueuedOnceAndRowsWithoutFilesPurged) {
    it::TempDir dir;
    const fs::path root = dir.path / "Photos";
    it::write_sized(root / "new.jpg", 60'000);
    it::write_sized(root / "known.jpg", 60'000);
    it::write_sized(root / "edited.jpg", 60'000);
    it::write_sized(root / "sub" / "nested.jpg", 60'000);
    it::write_sized(root / "small.jpg", 1'000);
    it::write_sized(root / "skip" / "x.jpg", 60'000);
    it::write_sized(root / "raw-\xff.jpg", 60'000);  // a name that is not UTF-8 is never queued
    const auto mtime = [&](const char* n) { return *media::file_mtime_seconds((root / n).string()); };
    const std::unordered_map<std::string, double> stored = {
        {(root / "known.jpg").string(), mtime("known.jpg")},
        {(root / "edited.jpg").string(), mtime("edited.jpg") - 60},  // saved over while closed
        {(root / "gone.jpg").string(), 1.0},
        {(root / "Gone.jpg").string(), 1.0},
        {"/elsewhere/gone.jpg", 1.0}};
    const std::vector<std::string> folders = {root.string(), (root / "sub").string()};
    const auto plan = plan_reconcile(folders, {{root.string(), {(root / "skip").string()}}}, stored,
                                     [](const std::string& p) { return fs::exists(p); });
    auto queued = plan.to_queue;
    std::sort(queued.begin(), queued.end());
    EXPECT_EQ(queued, (std::vector<std::string>{(root / "edited.jpg").string(), (root / "new.jpg").string(),
                                                (root / "sub" / "nested.jpg").string()}))
        << "nested source folders list a photo once; a photo rewritten in place is indexed again";
    EXPECT_EQ(plan.to_purge, (std::vector<std::string>{(root / "Gone.jpg").string(), (root / "gone.jpg").string()}))
        << "only rows below a source folder";
}

// Collects events from a callback thread; waits are bounded waits for a state.
template <class T>
struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::vector<T> items;
    void push(T v) {
        std::lock_guard l(m);
        items.push_back(std::move(v));
        cv.notify_all();
    }
    bool wait_for(const std::function<bool(const std::vector<T>&)>& done, std::chrono::milliseconds limit = 10s) {
        std::unique_lock l(m);
        return cv.wait_for(l, limit, [&] { return done(items); });
    }
};

TEST(InotifyWatch, ReportsFilesOfFoldersCreatedLaterAndRemovals) {
    it::TempDir dir;
    const fs::path root = dir.path / "w";
    fs::create_directories(root);
    Inbox<platform::FsEvent> events;
    auto watch = platform::InotifyWatch::create([&](platform::FsEvent e) { events.push(std::move(e)); });
    ASSERT_TRUE(watch) << watch.error().message;
    ASSERT_TRUE((*watch)->add_tree(root.string()));
    const auto has = [&](platform::FsEventKind k, const fs::path& p) {
        return [k, s = p.string()](const std::vector<platform::FsEvent>& v) {
            return std::any_of(v.begin(), v.end(), [&](const auto& e) { return e.kind == k && e.path == s; });
        };
    };
    fs::create_directories(root / "new" / "deeper");
    it::write_sized(root / "new" / "deeper" / "a.jpg", 10);
    EXPECT_TRUE(events.wait_for(has(platform::FsEventKind::changed, root / "new" / "deeper" / "a.jpg")));
    fs::remove(root / "new" / "deeper" / "a.jpg");
    EXPECT_TRUE(events.wait_for(has(platform::FsEventKind::removed, root / "new" / "deeper" / "a.jpg")));
    EXPECT_FALSE((*watch)->add_tree((dir.path / "missing").string()));
    EXPECT_FALSE(platform::is_valid_utf8("bad\xff.jpg"));
    EXPECT_TRUE(platform::is_valid_utf8("照片.jpg"));
}

// A source folder may be a link to the folder that holds the photos (the walk follows it): it is
// watched where it leads, and its events carry the path as configured.
TEST(InotifyWatch, ARootThatIsALinkIsWatchedWhereItLeads) {
    it::TempDir dir;
    fs::create_directories(dir.path / "data" / "Pictures");
    const fs::path root = dir.path / "Pictures";
    fs::create_directory_symlink(dir.path / "data" / "Pictures", root);
    Inbox<platform::FsEvent> events;
    auto watch = platform::InotifyWatch::create([&](platform::FsEvent e) { events.push(std::move(e)); });
    ASSERT_TRUE(watch) << watch.error().message;
    const auto added = (*watch)->add_tree(root.string());
    ASSERT_TRUE(added) << added.error().message;
    it::write_sized(root / "a.jpg", 10);
    const std::string a = (root / "a.jpg").string();
    EXPECT_TRUE(events.wait_for([&](const auto& v) {
        return std::any_of(v.begin(), v.end(), [&](const auto& e) { return e.kind == platform::FsEventKind::changed && e.path == a; });
    }));
}

// A watched root has no watched parent to report it: deleted or moved away, it says so itself (as
// an unplugged drive does) and nothing is reported under its old path, while a folder below it
// is still reported by its parent.
TEST(InotifyWatch, ARootGoneFromItsPathIsReportedLikeAnUnplugAndNotFollowed) {
    for (const bool moved : {false, true}) {
        it::TempDir dir;
        const fs::path root = dir.path / "w";
        fs::create_directories(root / "sub");
        Inbox<platform::FsEvent> events;
        auto watch = platform::InotifyWatch::create([&](platform::FsEvent e) { events.push(std::move(e)); });
        ASSERT_TRUE(watch) << watch.error().message;
        ASSERT_TRUE((*watch)->add_tree(root.string()));
        const auto has = [](platform::FsEventKind k, const fs::path& p) {
            return [=, s = p.string()](const std::vector<platform::FsEvent>& v) {
                return std::any_of(v.begin(), v.end(), [&](const auto& e) { return e.kind == k && e.path == s; });
            };
        };
        fs::remove(root / "sub");
        ASSERT_TRUE(events.wait_for(has(platform::FsEventKind::removed, root / "sub")));
        if (moved) fs::rename(root, dir.path / "elsewhere");
        else fs::remove(root);
        ASSERT_TRUE(events.wait_for(has(platform::FsEventKind::unmounted, root))) << moved;
        if (moved) it::write_sized(dir.path / "elsewhere" / "a.jpg", 10);
        EXPECT_FALSE(events.wait_for(has(platform::FsEventKind::changed, root / "a.jpg"), 100ms)) << moved;
        std::lock_guard l(events.m);
        EXPECT_EQ(std::count_if(events.items.begin(), events.items.end(),
                                [](const auto& e) { return e.kind == platform::FsEventKind::unmounted; }),
                  1)
            << "the folder below was no root";
    }
}

// A folder renamed inside the watched tree keeps its inotify watch (same inode): events in it
// and below must carry its new name, or every later change there is judged at a path that no
// longer exists and dropped.
TEST(InotifyWatch, AFolderRenamedInsideTheTreeReportsItsNewPathsAndItsRemovalAsAFolder) {
    it::TempDir dir;
    const fs::path root = dir.path / "w";
    fs::create_directories(root / "2023.08 trip" / "day1");
    Inbox<platform::FsEvent> events;
    auto watch = platform::InotifyWatch::create([&](platform::FsEvent e) { events.push(std::move(e)); });
    ASSERT_TRUE(watch) << watch.error().message;
    ASSERT_TRUE((*watch)->add_tree(root.string()));
    const auto has = [](platform::FsEventKind k, const fs::path& p, bool folder) {
        return [=, s = p.string()](const std::vector<platform::FsEvent>& v) {
            return std::any_of(v.begin(), v.end(),
                               [&](const auto& e) { return e.kind == k && e.path == s && e.folder == folder; });
        };
    };
    fs::rename(root / "2023.08 trip", root / "2023.08 Trip");
    ASSERT_TRUE(events.wait_for(has(platform::FsEventKind::removed, root / "2023.08 trip", true)))
        << "a folder with a dot in its name is still a folder";
    it::write_sized(root / "2023.08 Trip" / "a.jpg", 10);
    it::write_sized(root / "2023.08 Trip" / "day1" / "b.jpg", 10);
    EXPECT_TRUE(events.wait_for(has(platform::FsEventKind::changed, root / "2023.08 Trip" / "a.jpg", false)));
    EXPECT_TRUE(events.wait_for(has(platform::FsEventKind::changed, root / "2023.08 Trip" / "day1" / "b.jpg", false)));
    {
        std::lock_guard l(events.m);
        for (const auto& e : events.items)
            EXPECT_EQ(e.path.find("2023.08 trip/"), std::string::npos) << "an event under the old name: " << e.path;
    }
    fs::remove(root / "2023.08 Trip" / "a.jpg");
    EXPECT_TRUE(events.wait_for(has(platform::FsEventKind::removed, root / "2023.08 Trip" / "a.jpg", false)));
}

// A folder moved into a folder made just before it: the new folder is walked (and the moved one
// watched at its new place) before the move away is read. The moved folder stays watched, under
// its new path: a rename in it right after is reported there.
TEST(InotifyWatch, AFolderMovedIntoAFolderMadeJustBeforeStaysWatchedAtItsNewPlace) {
    it::TempDir dir;
    const fs::path photos = dir.path / "Photos", camera = dir.path / "Camera";
    it::write_sized(photos / "2022" / "05" / "11" / "a.jpg", 60'000);
    fs::create_directories(camera);
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    Inbox<platform::FsEvent> events;
    auto watch = platform::InotifyWatch::create([&, opened](platform::FsEvent e) {
        if (e.path.ends_with("gate.jpg")) opened.wait();  // the moves below queue up meanwhile
        events.push(std::move(e));
    });
    ASSERT_TRUE(watch) << watch.error().message;
    ASSERT_TRUE((*watch)->add_tree(photos.string()));
    ASSERT_TRUE((*watch)->add_tree(camera.string()));
    const auto has = [](platform::FsEventKind k, const fs::path& p) {
        return [=, s = p.string()](const std::vector<platform::FsEvent>& v) {
            return std::any_of(v.begin(), v.end(), [&](const auto& e) { return e.kind == k && e.path == s; });
        };
    };
    it::write_sized(camera / "gate.jpg", 10);
    fs::create_directories(camera / "2022" / "05");
    fs::rename(photos / "2022" / "05" / "11", camera / "2022" / "05" / "11");
    gate.set_value();
    const fs::path landed = camera / "2022" / "05" / "11";
    ASSERT_TRUE(events.wait_for(has(platform::FsEventKind::changed, landed / "a.jpg")));
    ASSERT_TRUE(events.wait_for(has(platform::FsEventKind::removed, photos / "2022" / "05" / "11")));
    fs::rename(landed / "a.jpg", landed / "a2.jpg");
    EXPECT_TRUE(events.wait_for(has(platform::FsEventKind::changed, landed / "a2.jpg"), 3s))
        << "the moved folder lost its watch with its old path";
}

TEST(FolderWatcher, ARewrittenPhotoIsReportedOnceAndADeletionAsRemoved) {
    it::TempDir dir;
    const fs::path root = dir.path / "Photos";
    fs::create_directories(root / "old");
    Inbox<std::pair<std::string, bool>> out;
    WatchSinks sinks;
    sinks.changed = [&](std::string p) { out.push({std::move(p), false}); };
    sinks.removed = [&](std::string p) { out.push({std::move(p), true}); };
    auto watcher = start_folder_watcher({root.string(), (dir.path / "nope").string()},
                                        {{root.string(), {(root / "old").string()}}}, sinks);
    ASSERT_TRUE(watcher) << watcher.error().message;
    for (int i = 0; i < 5; ++i) it::write_sized(root / "a.jpg", 60'000 + i);
    it::write_sized(root / "old" / "b.jpg", 60'000);
    it::write_sized(root / "small.jpg", 100);
    it::write_sized(root / "c.txt", 60'000);
    ASSERT_TRUE(out.wait_for([](const auto& v) { return !v.empty(); }));
    fs::remove(root / "a.jpg");
    ASSERT_TRUE(out.wait_for([](const auto& v) { return v.size() >= 2; }));
    watcher->reset();
    const std::vector<std::pair<std::string, bool>> expected = {{(root / "a.jpg").string(), false},
                                                                {(root / "a.jpg").string(), true}};
    EXPECT_EQ(out.items, expected);
}

// A folder added to the settings while the program runs is watched from then on.
TEST(FolderWatcher, AFolderAddedLaterIsWatchedToo) {
    it::TempDir dir;
    fs::create_directories(dir.path / "A");
    fs::create_directories(dir.path / "B");
    Inbox<std::string> out;
    WatchSinks sinks;
    sinks.changed = [&](std::string p) { out.push(std::move(p)); };
    auto watcher = start_folder_watcher({(dir.path / "A").string()}, {}, sinks);
    ASSERT_TRUE(watcher) << watcher.error().message;
    EXPECT_TRUE(watch_more(*watcher, (dir.path / "B").string()));
    EXPECT_FALSE(watch_more(*watcher, (dir.path / "missing").string()));
    it::write_sized(dir.path / "B" / "x.jpg", 60'000);
    const std::string added = (dir.path / "B" / "x.jpg").string();
    EXPECT_TRUE(out.wait_for([&](const auto& v) { return std::count(v.begin(), v.end(), added) == 1; }));
}

// A folder that goes as a whole leaves rows whose photos had no events of their own: whatever its
// name looks like, the reconcile is asked for.
TEST(FolderWatcher, AFolderGoneAsAWholeAsksForTheReconcileWhateverItsName) {
    it::TempDir dir;
    const fs::path root = dir.path / "Photos";
    const std::vector<std::string> names = {"plain", "2023.08 trip", "album.jpg"};
    for (const auto& n : names) it::write_sized(root / n / "a.jpg", 60'000);
    Inbox<std::string> out;
    WatchSinks sinks;
    sinks.overflow = [&] { out.push("reconcile"); };
    auto watcher = start_folder_watcher({root.string()}, {}, sinks);
    ASSERT_TRUE(watcher) << watcher.error().message;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i % 2 == 0) fs::remove_all(root / names[i]);
        else fs::rename(root / names[i], dir.path / names[i]);  // moved out of the source folder
        EXPECT_TRUE(out.wait_for([&](const auto& v) { return v.size() > i; }, 5s)) << names[i];
    }
}

// A rename or a move inside the watched folders is one move (a folder moved as a whole too), not
// a removal and a new photo; a move the library could not follow, out of the folders or into
// them from outside, is what it was before.
TEST(FolderWatcher, AMoveInsideTheFoldersIsOneMoveAndEveryOtherIsWhatItWas) {
    it::TempDir dir;
    const fs::path root = dir.path / "Photos";
    it::write_sized(root / "a.jpg", 60'000);
    it::write_sized(root / "b.jpg", 60'000);
    it::write_sized(root / "c.jpg", 60'000);
    it::write_sized(root / "trip" / "d.jpg", 60'000);
    it::write_sized(dir.path / "outside.jpg", 60'000);
    fs::create_directories(root / "private");
    Inbox<std::string> out;
    WatchSinks sinks;
    sinks.changed = [&](std::string p) { out.push("changed " + p); };
    sinks.removed = [&](std::string p) { out.push("removed " + p); };
    sinks.overflow = [&] { out.push("reconcile"); };
    sinks.moved = [&](const std::string& from, const std::string& to, bool folder) {
        out.push((folder ? "folder " : "moved ") + from + " -> " + to);
        return from != (root / "b.jpg").string();  // b: a photo the library did not hold
    };
    auto watcher = start_folder_watcher({root.string()}, {{root.string(), {(root / "private").string()}}}, sinks);
    ASSERT_TRUE(watcher) << watcher.error().message;
    const auto s = [](const fs::path& p) { return p.string(); };
    fs::rename(root / "a.jpg", root / "a renamed.jpg");
    fs::rename(root / "b.jpg", root / "b2.jpg");
    fs::rename(root / "trip", root / "2023 trip");
    fs::rename(root / "c.jpg", root / "private" / "c.jpg");  // into an excluded folder: gone
    fs::rename(dir.path / "outside.jpg", root / "in.jpg");    // in from outside: new
    const std::vector<std::string> expected = {
        "moved " + s(root / "a.jpg") + " -> " + s(root / "a renamed.jpg"),
        "moved " + s(root / "b.jpg") + " -> " + s(root / "b2.jpg"),
        "removed " + s(root / "b.jpg"),
        "folder " + s(root / "trip") + " -> " + s(root / "2023 trip"),
        "removed " + s(root / "c.jpg"),
        "changed " + s(root / "b2.jpg"),
        "changed " + s(root / "in.jpg"),
        "changed " + s(root / "2023 trip" / "d.jpg"),
    };
    const auto all_there = [&](const std::vector<std::string>& v) {
        return std::all_of(expected.begin(), expected.end(),
                           [&](const std::string& e) { return std::count(v.begin(), v.end(), e) == 1; });
    };
    EXPECT_TRUE(out.wait_for(all_there, 5s));
    std::this_thread::sleep_for(kWatchDebounce + 300ms);  // nothing more comes
    watcher->reset();
    auto got = out.items;
    auto want = expected;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "a followed move is neither a removal nor a new photo; a folder move asks no reconcile";
}

// An editor's save: a temporary file written and renamed over the photo is a change of the photo.
TEST(FolderWatcher, ASaveByRenameOverAPhotoIsAChange) {
    it::TempDir dir;
    const fs::path root = dir.path / "Photos";
    it::write_sized(root / "edited.jpg", 60'000);
    Inbox<std::string> out;
    WatchSinks sinks;
    sinks.changed = [&](std::string p) { out.push("changed " + p); };
    sinks.removed = [&](std::string p) { out.push("removed " + p); };
    sinks.moved = [&](const std::string& from, const std::string& to, bool) {
        out.push("moved " + from + " -> " + to);
        return false;  // the library holds no photo at the temporary name
    };
    auto watcher = start_folder_watcher({root.string()}, {}, sinks);
    ASSERT_TRUE(watcher) << watcher.error().message;
    it::write_sized(root / ".edited.jpg.tmp", 61'000);
    fs::rename(root / ".edited.jpg.tmp", root / "edited.jpg");
    const std::string changed = "changed " + (root / "edited.jpg").string();
    EXPECT_TRUE(out.wait_for([&](const auto& v) { return std::count(v.begin(), v.end(), changed) == 1; }, 5s));
    std::this_thread::sleep_for(kWatchDebounce + 300ms);
    watcher->reset();
    EXPECT_EQ(std::count_if(out.items.begin(), out.items.end(), [](const std::string& e) { return e.starts_with("removed"); }), 0);
}

// A folder moved away whose other half never comes (out of the watched folders) still asks for
// the reconcile, once the debounce window is over.
TEST(FolderWatcher, AMoveAwayWithoutItsOtherHalfIsARemoval) {
    Inbox<std::string> out;
    WatchSinks sinks;
    sinks.removed = [&](std::string p) { out.push("removed " + p); };
    sinks.overflow = [&] { out.push("reconcile"); };
    sinks.moved = [&](const std::string&, const std::string&, bool) {
        out.push("moved");
        return true;
    };
    it::TempDir dir;
    auto watcher = start_folder_watcher({dir.path.string()}, {}, sinks);
    ASSERT_TRUE(watcher) << watcher.error().message;
    watch_event(*watcher, {platform::FsEventKind::removed, "/w/a.jpg", {}, false, 7});
    watch_event(*watcher, {platform::FsEventKind::removed, "/w/trip", {}, true, 8});
    watch_event(*watcher, {platform::FsEventKind::changed, "/w/x.jpg", {}, false, 9});  // another cookie
    EXPECT_TRUE(out.wait_for([](const auto& v) { return v.size() >= 2; }, 3s));
    std::this_thread::sleep_for(300ms);
    watcher->reset();
    auto got = out.items;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"reconcile", "removed /w/a.jpg"}));
}

// A folder moved into a folder made just before it lands where no watch is yet: the new folder's
// walk reports its photos as files of their own and the move has no other half. Those files wait
// until the library has looked for the folder's photos among them, so that none is indexed as a
// new photo beside its old row; only a folder whose photos were not all found asks for the
// reconcile.
TEST(FolderWatcher, AFolderMovedWhereNoWatchIsYetIsLookedForAmongTheFilesThatArrived) {
    it::TempDir dir;
    fs::create_directories(dir.path / "idle");
    const fs::path landed = dir.path / "Camera" / "2022" / "05" / "11";
    it::write_sized(landed / "a.jpg", 60'000);
    it::write_sized(landed / "b.jpg", 60'000);
    const std::string a = (landed / "a.jpg").string(), b = (landed / "b.jpg").string();
    for (const bool found : {true, false}) {
        Inbox<std::string> out;
        WatchSinks sinks;
        sinks.changed = [&](std::string p) { out.push("changed " + p); };
        sinks.overflow = [&] { out.push("reconcile"); };
        sinks.moved_unpaired = [&](const std::string& folder, const std::vector<std::string>& arrived) {
            auto names = arrived;
            std::sort(names.begin(), names.end());
            std::string line = "unpaired " + folder + " <-";
            for (const auto& n : names) line += " " + n;
            out.push(line);
            return found;
        };
        auto watcher = start_folder_watcher({(dir.path / "idle").string()}, {}, sinks);
        ASSERT_TRUE(watcher) << watcher.error().message;
        watch_event(*watcher, {platform::FsEventKind::changed, a, {}, false, 0});
        watch_event(*watcher, {platform::FsEventKind::changed, b, {}, false, 0});
        watch_event(*watcher, {platform::FsEventKind::removed, "/w/Photos/2022/05/11", {}, true, 5});
        EXPECT_TRUE(out.wait_for([found](const auto& v) { return v.size() >= (found ? 3u : 4u); }, 5s));
        std::this_thread::sleep_for(300ms);
        watcher->reset();
        std::vector<std::string> want = {"unpaired /w/Photos/2022/05/11 <- " + a + " " + b};
        if (!found) want.push_back("reconcile");
        want.push_back("changed " + a);
        want.push_back("changed " + b);
        EXPECT_EQ(out.items, want) << (found ? "all found: no reconcile" : "some not found: the reconcile");
    }
}

// A reconcile's purge waits until the watcher has dealt with the folder moves it has seen: a
// photo on its way to its new path is not one whose file is gone.
TEST(FolderWatcher, SettlingWaitsForAFolderMoveAwaitingItsOtherHalf) {
    it::TempDir dir;
    Inbox<std::string> out;
    WatchSinks sinks;
    sinks.overflow = [&] { out.push("reconcile"); };
    sinks.moved_unpaired = [&](const std::string& folder, const std::vector<std::string>&) {
        std::this_thread::sleep_for(200ms);  // the library re-keys its photos
        out.push("followed " + folder);
        return true;
    };
    auto watcher = start_folder_watcher({dir.path.string()}, {}, sinks);
    ASSERT_TRUE(watcher) << watcher.error().message;
    watch_event(*watcher, {platform::FsEventKind::removed, "/w/trip", {}, true, 8});
    wait_watch_settled(*watcher, 5s);
    {
        std::lock_guard l(out.m);
        EXPECT_EQ(out.items, (std::vector<std::string>{"followed /w/trip"}));
    }
    watcher->reset();
}

// Past the watch limit, changes in the folders left without a watch would be missed until the
// next start: the reconcile comes every rescan period instead, and the watched ones still report.
TEST(FolderWatcher, FoldersLeftUnwatchedByTheWatchLimitAreRescanned) {
    it::TempDir dir;
    const fs::path root = dir.path / "Photos";
    for (const char* sub : {"a", "b", "c", "d"}) fs::create_directories(root / sub);
    Inbox<std::string> out;
    WatchSinks sinks;
    sinks.changed = [&](std::string p) { out.push(std::move(p)); };
    sinks.overflow = [&] { out.push("reconcile"); };
    auto watcher = start_folder_watcher({root.string()}, {}, sinks, WatchOptions{2, 50ms});
    ASSERT_TRUE(watcher) << watcher.error().message;
    const auto count = [](const std::vector<std::string>& v) { return std::count(v.begin(), v.end(), "reconcile"); };
    EXPECT_TRUE(out.wait_for([&](const auto& v) { return count(v) >= 2; })) << "a rescan every period";
    it::write_sized(root / "x.jpg", 60'000);
    EXPECT_TRUE(out.wait_for([&](const auto& v) { return std::count(v.begin(), v.end(), (root / "x.jpg").string()); }))
        << "the watched folders still report";
    watcher->reset();

    Inbox<std::string> quiet;
    WatchSinks calm;
    calm.overflow = [&] { quiet.push("reconcile"); };
    auto all = start_folder_watcher({root.string()}, {}, calm, WatchOptions{0, 50ms});
    ASSERT_TRUE(all);
    EXPECT_FALSE(quiet.wait_for([](const auto& v) { return !v.empty(); }, 300ms)) << "every folder watched: no rescans";
}

// Two drives of one label are mounted as ".../CARD" and ".../CARD1": with the first away, a photo
// deleted from the other is still reported removed, and none of the one away is.
TEST(FolderWatcher, OnlyRemovalsUnderTheUnmountedFolderItselfAreHeldBack) {
    Inbox<std::string> out;
    WatchSinks sinks;
    sinks.removed = [&](std::string p) { out.push(std::move(p)); };
    WatchOptions options;
    options.drive_back = [](const std::string&) { return false; };
    auto watcher = start_folder_watcher({}, {}, sinks, options);
    ASSERT_TRUE(watcher) << watcher.error().message;
    watch_event(*watcher, {platform::FsEventKind::unmounted, "/media/u/CARD"});
    for (const char* p : {"/media/u/CARD1/a.jpg", "/media/u/CARD/b.jpg", "/media/u/CARD/DCIM/c.jpg"})
        watch_event(*watcher, {platform::FsEventKind::removed, p});
    EXPECT_TRUE(out.wait_for([](const auto& v) { return !v.empty(); }, 3s));
    watcher->reset();  // the batch that held it is delivered whole before the thread ends
    EXPECT_EQ(out.items, std::vector<std::string>{"/media/u/CARD1/a.jpg"});
}

// An unplugged drive takes its watches with it, and mounted again at the same path nothing would
// watch it; one plugged in only after the start, or a source folder deleted and made again, was
// never watched. Its folders are watched once the drive is there (an empty mount folder is not),
// the reconcile finds what changed meanwhile, and removals there count again.
TEST(FolderWatcher, ADrivePluggedInIsWatchedAndReconciledOnce) {
    enum class Away { unmounted, at_start, deleted };
    const std::vector<std::pair<const char*, Away>> cases = {{"unplugged while running", Away::unmounted},
                                                             {"plugged in after the start", Away::at_start},
                                                             {"the folder deleted", Away::deleted}};
    for (const auto& [name, away] : cases) {
        it::TempDir dir;
        const fs::path root = dir.path / "drive" / "Photos";
        if (away != Away::at_start) it::write_file(root / "notes.txt", "no photo, and the folder is not empty");
        Inbox<std::string> out;
        WatchSinks sinks;
        sinks.changed = [&](std::string p) { out.push(std::move(p)); };
        sinks.removed = [&](std::string p) { out.push("-" + p); };
        sinks.overflow = [&] { out.push("reconcile"); };
        WatchOptions options;
        options.remount_every = 10ms;
        options.drive_back = [](const std::string& p) { return volume_reachable(p, VolumeRule{"/", {}}); };
        auto watcher = start_folder_watcher({root.string()}, {}, sinks, options);
        ASSERT_TRUE(watcher) << watcher.error().message;
        if (away == Away::unmounted) {
            // The unmount as inotify tells it: every watched folder of the drive, then the watches go.
            for (const fs::path& p : {root, root / "2024"})
                watch_event(*watcher, {platform::FsEventKind::unmounted, p.string()});
        }
        if (away != Away::at_start) fs::remove_all(root);
        fs::create_directories(root);  // the mount folder, empty
        EXPECT_FALSE(out.wait_for([](const auto& v) { return !v.empty(); }, 150ms))
            << name << ": an empty mount folder is no drive";

        it::write_sized(root / "2024" / "a.jpg", 60'000);  // the drive is there, with a photo added meanwhile
        const auto count = [](const std::vector<std::string>& v, const std::string& s) {
            return std::count(v.begin(), v.end(), s);
        };
        ASSERT_TRUE(out.wait_for([&](const auto& v) { return count(v, "reconcile") > 0; }, 3s)) << name;
        it::write_sized(root / "b.jpg", 60'000);
        fs::remove(root / "2024" / "a.jpg");
        const std::string added = (root / "b.jpg").string(), gone = "-" + (root / "2024" / "a.jpg").string();
        EXPECT_TRUE(out.wait_for([&](const auto& v) { return count(v, added) > 0 && count(v, gone) > 0; }, 3s))
            << name << ": watched, and its removals count";
        watcher->reset();
        EXPECT_EQ(count(out.items, "reconcile"), 1) << name << ": one reconcile for the drive, not one per folder";
    }
}

class EmbedPathsTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        for (int i = 0; i < 3; ++i) {
            paths.push_back((photos / ("p" + std::to_string(i) + ".jpg")).string());
            it::write_photo(paths.back(), 1024, 768, {}, i + 1);
        }
        it::write_file(photos / "broken.jpg", std::string(60'000, 'z'));
        paths.push_back((photos / "broken.jpg").string());
        options.pipeline.batch_size = [] { return std::size_t{2}; };
    }
    fs::path photos = dir.path / "photos";
    EmbedTaskOptions options;
    std::vector<std::string> paths;
    CancelToken token = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(EmbedPathsTest, WritesPlaceholdersWithoutAModelAndSkipsKnownPaths) {
    auto added = embed_paths(facade, paths, options, 0, token);
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(*added, 3u) << "the undecodable file gets no row";
    EXPECT_EQ(facade.paths_pending_embedding()->size(), 3u) << "placeholders, for the vector backfill";
    auto again = embed_paths(facade, paths, options, 0, token);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u) << "a known path keeps its row";
}

// A photo saved over at its path (an edit, or a copy that finished over a partial one) is a new
// picture under a known row: its old colour, text and thumbnail go, and its row is redone.
TEST_F(EmbedPathsTest, APhotoRewrittenInPlaceIsIndexedAgainWithItsContentForgotten) {
    ASSERT_TRUE(embed_paths(facade, paths, options, 0, token));
    const media::ThumbnailLayout layout(dir.path / "thumbnails");
    fs::create_directories(layout.dir());
    for (const auto& p : {paths[0], paths[1]}) {
        std::ofstream(layout.thumbnail_path_for(p), std::ios::binary) << "old";
        exec("INSERT INTO photo_colors (path, r, g, b) VALUES ('" + p + "', 1, 2, 3)");
        exec("INSERT INTO favorites (path) VALUES ('" + p + "')");
    }
    exec("UPDATE photos SET blur_score = 0.5");
    it::write_photo(paths[0], 800, 600, {}, 9);
    fs::last_write_time(paths[0], fs::last_write_time(paths[0]) + 5s);

    auto changed = photos_changed_on_disk(*db, paths);
    ASSERT_TRUE(changed) << changed.error().message;
    ASSERT_EQ(*changed, (std::vector<std::string>{paths[0]})) << "unchanged and unknown files are not rewritten ones";
    ASSERT_TRUE(forget_photo_content(layout, db.get(), *changed));
    auto again = embed_paths(facade, paths, options, 0, token, {changed->begin(), changed->end()});
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, 1u);

    const auto of = [&](const std::string& sql, const std::string& p) { return scalar(sql + " WHERE path = '" + p + "'"); };
    EXPECT_EQ(of("SELECT width || 'x' || height FROM photos", paths[0]), "800x600") << "the row describes the new file";
    EXPECT_EQ(of("SELECT width || 'x' || height FROM photos", paths[1]), "1024x768");
    EXPECT_EQ(of("SELECT COUNT(*) FROM photo_colors", paths[0]), "0");
    EXPECT_EQ(of("SELECT blur_score FROM photos", paths[0]), "-1.0");
    EXPECT_FALSE(fs::exists(layout.thumbnail_path_for(paths[0])));
    EXPECT_EQ(of("SELECT COUNT(*) FROM favorites", paths[0]), "1") << "the user's own marks stay";
    EXPECT_EQ(of("SELECT COUNT(*) FROM photo_colors", paths[1]), "1") << "an unchanged photo keeps everything";
    EXPECT_EQ(of("SELECT blur_score FROM photos", paths[1]), "0.5");
    EXPECT_TRUE(fs::exists(layout.thumbnail_path_for(paths[1])));
    EXPECT_TRUE(photos_changed_on_disk(*db, paths)->empty()) << "once redone, the row is current";
}

// The removal's purge runs while the batch is embedded: the batch must not bring the row back.
TEST_F(EmbedPathsTest, APhotoDeletedWhileItIsEmbeddedGetsNoRow) {
    const std::string deleted = paths[1];
    options.embedder.batch = [&](std::span<const RgbImage> images) -> Result<std::vector<Vector>> {
        if (fs::remove(deleted)) exec("DELETE FROM photos WHERE path = '" + deleted + "'");
        return std::vector<Vector>(images.size(), Vector(512, 0.05f));
    };
    auto added = embed_paths(facade, paths, options, 0, token);
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(*added, 2u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos WHERE path = '" + deleted + "'"), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos WHERE has_embedding = 1"), "2");
}

TEST_F(EmbedPathsTest, WaitsForTheIndexingPermitAndAStopEndsTheWait) {
    auto held = core::embed_task_lock().try_lock();
    ASSERT_TRUE(held);
    std::atomic<bool> done{false};
    Result<std::uint64_t> result = 0;
    std::thread t([&] {
        result = embed_paths(facade, paths, options, 0, token);
        done = true;
    });
    std::this_thread::sleep_for(300ms);  // gives it the chance to (wrongly) skip
    EXPECT_FALSE(done.load()) << "a taken permit is waited for";
    held.reset();
    t.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 3u) << "the photos were written once the permit was free";

    auto again = core::embed_task_lock().try_lock();
    std::thread s([&] { result = embed_paths(facade, {(photos / "other.jpg").string()}, options, 0, token); });
    token->store(true);
    s.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 0u);
}

}  // namespace
