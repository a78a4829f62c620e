// The backfill's batches and runs over the process's library database, with recognition
// stubbed. The database is the process's one: each case starts by emptying its tables, so the
// cases also hold when the binary runs them all in one process.
#include "service/ocr/ocr_backfill.hpp"
#include "service/ocr/orphan_texts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "bridge/watch_catalogue.hpp"
#include "common/temp_dir.hpp"
#include "core/log/logger.hpp"
#include "core/ui_events.hpp"
#include "db/ocr_queries.hpp"
#include "db/ocr_rows.hpp"
#include "db/photo_lookup.hpp"
#include "db/photo_writes.hpp"
#include "db/sql/library_database.hpp"
#include "core/sqlite/sql_statement.hpp"
#include "platform/file_io.hpp"
#include "unit/service/ocr/fake_text_recogniser.hpp"

using namespace qm;
using namespace std::chrono_literals;

namespace {

class OcrBackfillTest : public ::testing::Test {
protected:
    void SetUp() override {
        start_logging();
        ASSERT_TRUE(db::init_read_db(dir / "photo_db.sqlite"));
        {
            auto conn = db::read_db()->lock_connection();
            ASSERT_TRUE(conn);
            ASSERT_TRUE(core::exec_batch(*conn, "DELETE FROM photos; DELETE FROM photo_texts; DELETE FROM photo_texts_fts;"));
        }
        service::set_ocr_backfill_limits({2000ms, 2000ms, 10ms, 10ms, 0ms});
        service::set_ocr_backfill_end_hook([this] { ++ends; });
        // Not the machine's config.json: no source folder, so no run forgets any text.
        service::set_ocr_source_folders([] { return Result<std::vector<std::string>>{}; });
    }
    void add_photo(const std::string& path) {
        auto conn = db::read_db()->lock_connection();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(core::exec_batch(*conn, "INSERT INTO photos (image_id, path) VALUES ('id-" + path + "', '" + path + "')"));
    }
    // A photo file that exists (its content does not matter to a stubbed recogniser).
    std::string on_disk(const std::string& name) {
        const auto p = dir / "photos" / name;
        std::filesystem::create_directories(p.parent_path());
        EXPECT_TRUE(platform::write_file_atomic(p, "not a picture"));
        return p.string();
    }
    std::vector<TextLine> stored(const std::string& path) {
        const std::vector<std::string> one{path};
        auto texts = db::get_texts_for_paths(*db::read_db(), one);
        EXPECT_TRUE(texts);
        return texts && texts->contains(path) ? texts->at(path) : std::vector<TextLine>{};
    }

    // Logging starts once per process (whichever case or test comes first), so the log is read
    // through the file the logger writes.
    static void start_logging() {
        static const qm_test::TempDir logs{"qm-ocr-backfill-logs"};
        log::LogOptions options;
        options.folder = logs.path;
        options.filter = *log::Filter::parse("warn,quillmere_lib=debug");
        options.color = false;
        ASSERT_TRUE(log::init_logging(options));
    }
    static std::string log_text() {
        const int fd = log::log_file_fd();
        EXPECT_GE(fd, 0);
        std::error_code ec;
        const auto file = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        return platform::read_file(file).value_or("");
    }

    // The end notices' figures ("ocr-backfill-done"), in the order sent.
    std::vector<std::uint64_t> notices() {
        std::lock_guard lock(notices_mu);
        return notice_figures;
    }

    qm_test::TempDir dir{"qm-ocr-backfill"};
    qm_test::FakeTextRecogniserInPlace recogniser;
    int ends = 0;
    std::mutex notices_mu;
    std::vector<std::uint64_t> notice_figures;
    const std::uint64_t notice_listener = ui_events::subscribe([this](const ui_events::Event& e) {
        if (e.name != "ocr-backfill-done") return;
        std::lock_guard lock(notices_mu);
        notice_figures.push_back(nlohmann::json::parse(e.data).at("photos_with_text").get<std::uint64_t>());
    });
    ~OcrBackfillTest() override { ui_events::unsubscribe(notice_listener); }
};

Result<std::vector<TextLine>> by_name(const std::string& path, std::chrono::milliseconds) {
    if (path.ends_with("text.jpg")) return std::vector<TextLine>{{"Hello World", 0.9f}};
    if (path.ends_with("blank.jpg")) return std::vector<TextLine>{};
    if (path.ends_with("faint.jpg")) return std::vector<TextLine>{{"海", 0.14f}};  // under the floor
    if (path.ends_with("corrupt.jpg")) return fail("解码图片失败: broken");
    return fail(ErrorCode::busy, "OCR worker 提前退出（EOF）");
}

}  // namespace

TEST_F(OcrBackfillTest, ABatchStoresWhatThePhotosSaidAndKeepsWorkerFailuresForLater) {
    const std::string corrupt = on_disk("corrupt.jpg");  // its own failure: the file is there
    for (const std::string p : {"/lib/text.jpg", "/lib/blank.jpg", corrupt.c_str(), "/lib/crash.jpg"}) add_photo(p);
    // Text kept for a path that left the library is no progress of the library.
    ASSERT_TRUE(db::replace_photo_texts(*db::read_db(), "/gone.jpg", std::vector<TextLine>{{"old", 1.f}}));
    recogniser.reads_with(by_name);
    auto progress = service::ocr_backfill_batch(50);
    ASSERT_TRUE(progress) << progress.error().message;
    EXPECT_EQ(*progress, (service::OcrBatchProgress{3, 4, 1}));
    EXPECT_EQ(stored("/lib/text.jpg"), (std::vector<TextLine>{{"Hello World", 0.9f}}));
    EXPECT_EQ(stored("/lib/blank.jpg"), (std::vector<TextLine>{{"", 0.f}}));
    EXPECT_EQ(stored(corrupt), (std::vector<TextLine>{{"", 0.f}}));
    EXPECT_TRUE(stored("/lib/crash.jpg").empty());
    // Only worker failures left: the batch says so instead of reporting progress.
    auto again = service::ocr_backfill_batch(50);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, ErrorCode::busy);
    EXPECT_EQ(*service::ocr_backfill_batch(0), (service::OcrBatchProgress{3, 4, 1}));
}

// The end of a run says how many photos it processed of the library's (as its progress did),
// and its notice in how many it found text: a photo without text, or with only a line under
// the confidence floor, is none. (The end said 1 of 3 for three photos read.)
TEST_F(OcrBackfillTest, ARunEndsDoneErrorOrCancelledInTheWatch) {
    for (const char* p : {"/lib/a-text.jpg", "/lib/b-blank.jpg", "/lib/b-faint.jpg"}) add_photo(p);
    recogniser.reads_with(by_name);
    ASSERT_TRUE(service::ocr_backfill_library());
    auto state = bridge::ocr_backfill_state_watch().get();
    EXPECT_FALSE(state.running);
    EXPECT_EQ(state.status, "done");
    EXPECT_EQ(state.done, 3u) << "photos processed, not photos with text";
    EXPECT_EQ(state.total, 3u);
    EXPECT_EQ(notices(), (std::vector<std::uint64_t>{1})) << "one notice, with the photos found with text";
    EXPECT_EQ(ends, 1);

    add_photo("/lib/c-crash.jpg");
    EXPECT_FALSE(service::ocr_backfill_library());
    EXPECT_EQ(bridge::ocr_backfill_state_watch().get().status, "error");

    add_photo("/lib/d-text.jpg");
    recogniser.reads_with([](const std::string& p, std::chrono::milliseconds l) {
        service::cancel_ocr_backfill();  // arrives while the batch runs
        return by_name(p, l);
    });
    ASSERT_TRUE(service::ocr_backfill_library());
    EXPECT_EQ(bridge::ocr_backfill_state_watch().get().status, "cancelled");
    EXPECT_EQ(stored("/lib/d-text.jpg").size(), 1u);  // the photo in flight was still written
    EXPECT_EQ(ends, 3);
    EXPECT_FALSE(service::ocr_backfill_running());
}

// A run keeps its counts from batch to batch and takes up the photos past its last ones; what
// the user is shown stays what a fresh count says, also when other work writes meanwhile: a
// deletion, text stored on demand, a photo added behind the run's place.
TEST_F(OcrBackfillTest, ARunsProgressStaysTrueWhileTheLibraryChangesAroundIt) {
    for (const char* p : {"/lib/old-1.jpg", "/lib/old-2.jpg"}) {
        add_photo(p);
        ASSERT_TRUE(db::replace_photo_texts(*db::read_db(), p, std::vector<TextLine>{{"old", 1.f}}));
    }
    for (int i = 0; i < 60; ++i) add_photo(fmt::format("/lib/p-{:02}.jpg", i));
    auto fresh = [] {
        auto done = db::count_library_ocr_photos(*db::read_db());
        auto total = db::count_all_photos(*db::read_db());
        return std::pair<std::uint64_t, std::uint64_t>(done.value_or(-1), total.value_or(-1));
    };
    std::atomic<bool> changed{false};
    // The row shows each photo once it is stored; after another writer wrote, the run counts
    // afresh at its next photo (here with no pause between counts): the figures shown are the
    // library's but for the moment a photo takes, while photos read for long after the change
    // (a watcher samples them beside the run).
    service::set_ocr_backfill_limits({2000ms, 2000ms, 10ms, 10ms, 0ms, 0ms});
    std::atomic<bool> over{false};
    std::chrono::steady_clock::duration longest_untrue{};
    std::thread watcher([&] {
        std::optional<std::chrono::steady_clock::time_point> untrue_since;
        while (!over.load()) {
            const auto state = bridge::ocr_backfill_state_watch().get();
            const auto now = std::chrono::steady_clock::now();
            if (changed.load() && state.running && std::pair(state.done, state.total) != fresh()) {
                if (!untrue_since) untrue_since = now;
                longest_untrue = std::max(longest_untrue, now - *untrue_since);
            } else {
                untrue_since.reset();
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    recogniser.reads_with([&](const std::string& path, std::chrono::milliseconds) -> Result<std::vector<TextLine>> {
        if (path == "/lib/p-10.jpg" && !changed.exchange(true)) {
            auto conn = db::read_db()->lock_connection();
            EXPECT_TRUE(conn && core::exec_batch(*conn, "DELETE FROM photos WHERE path LIKE '/lib/old-%'; "
                                                        "INSERT INTO photos (image_id, path) VALUES ('new', '/lib/a-new.jpg')"));
        }
        if (path == "/lib/p-20.jpg")
            EXPECT_TRUE(db::replace_photo_texts(*db::read_db(), "/lib/p-55.jpg", std::vector<TextLine>{{"on demand", 1.f}}));
        if (changed.load()) std::this_thread::sleep_for(150ms);
        return std::vector<TextLine>{{"line of " + path, 0.5f}};
    });
    EXPECT_TRUE(service::ocr_backfill_library());
    over = true;
    watcher.join();
    const auto state = bridge::ocr_backfill_state_watch().get();
    EXPECT_EQ(state.status, "done");
    // Its end is the library's count (it said the 60 photos it read with text, not 61 of 61);
    // the run read 60 photos (not /lib/p-55.jpg, stored on demand before its turn).
    EXPECT_EQ(std::pair(state.done, state.total), (std::pair<std::uint64_t, std::uint64_t>(61, 61)));
    EXPECT_EQ(fresh(), (std::pair<std::uint64_t, std::uint64_t>(61, 61)));
    EXPECT_EQ(notices(), (std::vector<std::uint64_t>{60}));
    // Left apart, the figures stay wrong for the rest of the run (about 2 s, four photos read at
    // a time); the bound leaves room for a loaded machine that holds the run's thread back.
    EXPECT_LT(longest_untrue, 1000ms) << "the run's progress stayed apart from the library's";
    EXPECT_EQ(stored("/lib/a-new.jpg"), (std::vector<TextLine>{{"line of /lib/a-new.jpg", 0.5f}}))
        << "a photo added behind the run's place is read by the same run";
    EXPECT_EQ(stored("/lib/p-55.jpg"), (std::vector<TextLine>{{"on demand", 1.f}}));
}

// The row moves while photos are read, not once per batch of 50: a photo is sent only after
// the ones before it that completed are stored and shown, so the last of ten photos (at most
// four read side by side) finds at least six shown.
TEST_F(OcrBackfillTest, TheRunsProgressMovesWithEachPhotoRead) {
    for (int i = 0; i < 10; ++i) add_photo(fmt::format("/lib/p-{}.jpg", i));
    std::atomic<std::uint64_t> seen_by_last{0};
    recogniser.reads_with([&](const std::string& path, std::chrono::milliseconds) -> Result<std::vector<TextLine>> {
        if (path == "/lib/p-9.jpg") {
            const auto state = bridge::ocr_backfill_state_watch().get();
            seen_by_last = state.running ? state.done : 0;
        }
        return std::vector<TextLine>{{"ok", 1.f}};
    });
    ASSERT_TRUE(service::ocr_backfill_library());
    EXPECT_GE(seen_by_last.load(), 6u);
    EXPECT_EQ(stored("/lib/p-9.jpg").size(), 1u);
}

// A start that finds nothing to read (every start of the application, an empty library) shows
// no run, yet publishes its end with the library's counts (it published nothing); its notice
// comes only when the user asked for the run. A run that found no text sends none either.
TEST_F(OcrBackfillTest, ARunThatReadsNothingPublishesItsEndAndTellsOnlyTheUserWhoAsked) {
    recogniser.reads_with(by_name);
    add_photo("/lib/a-text.jpg");
    ASSERT_TRUE(service::ocr_backfill_library());
    const auto after_reading = bridge::ocr_backfill_state_watch().get();
    EXPECT_EQ(after_reading, (OcrBackfillState{{false, 1, 1, "done"}}));
    EXPECT_EQ(notices().size(), 1u);
    struct Case {
        const char* why;
        service::OcrPassStart start;
        OcrBackfillState end;
        std::size_t notices;
    };
    const Case cases[] = {
        {"every photo read", service::OcrPassStart::automatic, {{false, 1, 1, "done"}}, 1},
        {"every photo read, the user asked", service::OcrPassStart::user, {{false, 1, 1, "done"}}, 2},
        {"an empty library", service::OcrPassStart::automatic, {{false, 0, 0, "done"}}, 2},
    };
    for (const auto& c : cases) {
        if (std::string_view(c.why) == "an empty library") {
            auto conn = db::read_db()->lock_connection();
            ASSERT_TRUE(core::exec_batch(*conn, "DELETE FROM photos; DELETE FROM photo_texts; DELETE FROM photo_texts_fts;"));
        }
        ASSERT_TRUE(service::ocr_backfill_library(c.start)) << c.why;
        EXPECT_EQ(bridge::ocr_backfill_state_watch().get(), c.end) << c.why;
        EXPECT_EQ(notices().size(), c.notices) << c.why;
    }
    EXPECT_EQ(notices().back(), 0u) << "the user's run found no new text";

    add_photo("/lib/b-blank.jpg");
    ASSERT_TRUE(service::ocr_backfill_library());
    EXPECT_EQ(bridge::ocr_backfill_state_watch().get(), (OcrBackfillState{{false, 1, 1, "done"}}));
    EXPECT_EQ(notices().size(), 2u) << "an automatic run that found no text tells nothing";
}

// Batches select the first photos without text, so a photo whose recognition breaks the worker
// would come first in every batch of the run: one worker crash or time-out per 50 photos.
TEST_F(OcrBackfillTest, ARunTriesAPhotoThatFailedOnTheWorkerOnlyOnce) {
    struct Case {
        const char* folder;
        Error failure;
        const char* why;
    };
    const Case cases[] = {
        {"/lib/crash/", Error{ErrorCode::busy, "OCR worker 提前退出（EOF）"}, "the worker died on it"},
        {"/lib/slow/", Error{ErrorCode::cancelled, "OCR worker 等待超时（>2000ms）"}, "it ran past its limit"},
    };
    std::size_t photos = 0;
    for (const auto& c : cases) {
        const std::string poisoned = std::string(c.folder) + "p000.jpg";
        for (int i = 0; i < 60; ++i) add_photo(fmt::format("{}p{:03}.jpg", c.folder, i));  // two batches
        photos += 60;
        auto attempts = std::make_shared<std::atomic<int>>(0);
        recogniser.reads_with([&c, poisoned, attempts](const std::string& path, std::chrono::milliseconds)
                                        -> Result<std::vector<TextLine>> {
            if (path != poisoned) return std::vector<TextLine>{{"ok", 1.f}};
            ++*attempts;
            return std::unexpected(c.failure);
        });
        EXPECT_TRUE(service::ocr_backfill_library()) << c.why;
        EXPECT_EQ(attempts->load(), 1) << c.why;
        const auto state = bridge::ocr_backfill_state_watch().get();
        EXPECT_EQ(state.status, "done") << c.why;
        // The photos processed: all but the poisoned one (an earlier case's was read again).
        EXPECT_EQ(std::pair(state.done, state.total),
                  (&c == cases ? std::pair<std::uint64_t, std::uint64_t>(59, 60) : std::pair<std::uint64_t, std::uint64_t>(119, 120)))
            << c.why;
        // The photos it found text in: its own but the poisoned one, and an earlier case's.
        EXPECT_EQ(notices().back(), &c == cases ? 59u : 60u) << c.why;
        EXPECT_TRUE(stored(poisoned).empty()) << c.why << ": left for a later run";
    }
}

// Text search lists every path with stored text: text written for a photo the user deleted
// while it was being read would bring the deleted photo back as a hit.
TEST_F(OcrBackfillTest, APhotoDeletedWhileItIsReadGetsNoText) {
    for (const char* p : {"/lib/kept-text.jpg", "/lib/deleted-text.jpg"}) add_photo(p);
    recogniser.reads_with([](const std::string& path, std::chrono::milliseconds l) {
        if (path == "/lib/deleted-text.jpg") {
            const std::vector<std::string> one{path};
            EXPECT_TRUE(db::delete_photos_by_paths(*db::read_db(), one));
            EXPECT_TRUE(db::delete_photo_derived_rows(*db::read_db(), one));
        }
        return by_name(path, l);
    });
    auto progress = service::ocr_backfill_batch(50);
    ASSERT_TRUE(progress) << progress.error().message;
    EXPECT_EQ(*progress, (service::OcrBatchProgress{1, 1, 0}));
    EXPECT_EQ(stored("/lib/kept-text.jpg").size(), 1u);
    auto hits = db::search_ocr_paths(*db::read_db(), "Hello", 10);
    ASSERT_TRUE(hits);
    EXPECT_EQ(*hits, std::vector<std::string>{"/lib/kept-text.jpg"});
}

// A worker's "cannot read" says nothing about the photo when its file is not there: a drive
// gone offline mid-run would otherwise have every photo left on it recorded as without text.
TEST_F(OcrBackfillTest, APhotoWhoseFileIsNotThereIsReadAgainLater) {
    const std::string offline = (dir / "usb" / "receipt-text.jpg").string();
    add_photo(offline);
    recogniser.reads_with([](const std::string& path, std::chrono::milliseconds l) -> Result<std::vector<TextLine>> {
        if (!std::filesystem::exists(path)) return fail("读取图片失败: No such file or directory");
        return by_name(path, l);
    });
    auto first = service::ocr_backfill_batch(50);
    EXPECT_FALSE(first && first->processed > 0);
    EXPECT_TRUE(stored(offline).empty());

    std::filesystem::create_directories(dir / "usb");
    ASSERT_TRUE(platform::write_file_atomic(offline, "jpeg"));
    auto back = service::ocr_backfill_batch(50);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, (service::OcrBatchProgress{1, 1, 0}));
    EXPECT_EQ(stored(offline), (std::vector<TextLine>{{"Hello World", 0.9f}}));

    // A run goes past a whole batch of them to the photos that are there.
    for (int i = 0; i < 60; ++i) add_photo(fmt::format("/lib/a-offline/p{:02}.jpg", i));
    const std::string online = on_disk("b-online/text.jpg");
    add_photo(online);
    EXPECT_TRUE(service::ocr_backfill_library());
    EXPECT_EQ(stored(online).size(), 1u);
    const auto state = bridge::ocr_backfill_state_watch().get();
    EXPECT_EQ(state.status, "done");
    EXPECT_EQ(state.done, 2u) << "the photos processed: the one back on the drive and the one there";
    EXPECT_EQ(state.total, 62u);
    EXPECT_EQ(notices().back(), 1u) << "the one photo there, with text";
}

// A photo renamed away before its row left the library: each run (one starts after every indexing
// batch) read it again, 17 failures 2 s apart. Once found away it is not read again until its file
// is back.
TEST_F(OcrBackfillTest, AVanishedPhotoIsNotReadAgainByLaterRunsUntilItIsBack) {
    const std::string away = (dir / "photos" / "renamed-away-text.jpg").string();
    add_photo(away);
    auto reads = std::make_shared<std::atomic<int>>(0);
    recogniser.reads_with([away, reads](const std::string& path, std::chrono::milliseconds l) -> Result<std::vector<TextLine>> {
        if (path == away) ++*reads;
        if (!std::filesystem::exists(path)) return fail("读取图片失败: No such file or directory");
        return by_name(path, l);
    });
    for (int run = 0; run < 3; ++run) EXPECT_TRUE(service::ocr_backfill_library());
    (void)service::ocr_backfill_batch(50);  // a batch of its own passes it over as well
    EXPECT_EQ(reads->load(), 1) << "read once, by the first run";
    EXPECT_TRUE(stored(away).empty()) << "nothing stored for a file that is not there";

    std::filesystem::create_directories(dir / "photos");
    ASSERT_TRUE(platform::write_file_atomic(away, "jpeg"));
    EXPECT_TRUE(service::ocr_backfill_library());
    EXPECT_EQ(reads->load(), 2);
    EXPECT_EQ(stored(away), (std::vector<TextLine>{{"Hello World", 0.9f}}));
}

TEST_F(OcrBackfillTest, AHungRecognitionIsLeftBehindByTheWatchdog) {
    add_photo("/lib/hang.jpg");
    service::set_ocr_backfill_limits({2000ms, 100ms, 10ms, 10ms, 0ms});
    auto release = std::make_shared<std::atomic<bool>>(false);
    recogniser.reads_with([release](const std::string&, std::chrono::milliseconds) -> Result<std::vector<TextLine>> {
        while (!release->load()) std::this_thread::sleep_for(5ms);
        return std::vector<TextLine>{};
    });
    auto progress = service::ocr_backfill_batch(50);
    release->store(true);
    ASSERT_TRUE(progress);
    EXPECT_EQ(*progress, (service::OcrBatchProgress{0, 1, 1}));
}

TEST_F(OcrBackfillTest, TheExitEndsARunWithoutWaitingForItsPhotosOrStartingTheFillIn) {
    // The exit is for good (no run starts after it) and the pools stop: the case runs in a
    // process of its own, so the cases after it keep a backfill that still works.
    const auto exit_during_a_run = [this] {
        for (const char* p : {"/lib/a.jpg", "/lib/b.jpg"}) add_photo(p);
        service::set_ocr_backfill_limits({60'000ms, 60'000ms, 10ms, 10ms, 0ms});
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto started = std::make_shared<std::atomic<int>>(0);
        recogniser.reads_with(
            [release, started](const std::string&, std::chrono::milliseconds) -> Result<std::vector<TextLine>> {
                ++*started;
                while (!release->load()) std::this_thread::sleep_for(5ms);
                return std::vector<TextLine>{{"late", 1.f}};
            });
        std::atomic<bool> returned{false};
        std::thread run([&] {
            EXPECT_TRUE(service::ocr_backfill_library());
            returned = true;
        });
        while (started->load() == 0) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(service::ocr_backfill_busy());

        const auto t0 = std::chrono::steady_clock::now();
        service::stop_ocr_backfill_for_exit();
        run.join();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // not the 60 s watchdog
        EXPECT_EQ(ends, 0);
        EXPECT_FALSE(service::ocr_backfill_running());
        // The photo threads left behind still count until they end.
        EXPECT_TRUE(service::ocr_backfill_busy());
        release->store(true);
        for (int i = 0; i < 500 && service::ocr_backfill_busy(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(service::ocr_backfill_busy());
        // Nothing starts after the exit.
        const int before = started->load();
        EXPECT_TRUE(service::ocr_backfill_library());
        EXPECT_FALSE(service::ocr_backfill_batch(50));
        EXPECT_EQ(started->load(), before);
        EXPECT_EQ(ends, 0);
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            exit_during_a_run();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(OcrBackfillTest, EveryCancelRequestIsLoggedAndARunClearsAnEarlierOne) {
    const std::string line = "已收到取消请求，将在当前照片处理完后中断整库回填";
    auto log_count = [&] {
        const std::string text = log_text();
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size()) ++n;
        return n;
    };
    const std::size_t earlier = log_count();
    service::cancel_ocr_backfill();
    EXPECT_EQ(log_count(), earlier + 1);

    add_photo("/lib/a-text.jpg");
    recogniser.reads_with([](const std::string& p, std::chrono::milliseconds l) {
        service::cancel_ocr_backfill();
        return by_name(p, l);
    });
    ASSERT_TRUE(service::ocr_backfill_library());  // the earlier cancel was cleared at its start
    EXPECT_EQ(log_count(), earlier + 2);
}

// What the pool gives back is told apart by its kind: a worker's own text may hold any words,
// a photo's path among them.
TEST_F(OcrBackfillTest, APhotoTimeOutIsKnownByItsKindNotByTheWordsOfAText) {
    const std::string broken = on_disk("超时/broken.jpg");
    for (const std::string p : {"/lib/slow.jpg", "/lib/garbled.jpg", broken.c_str()}) add_photo(p);
    recogniser.reads_with([](const std::string& path, std::chrono::milliseconds limit) -> Result<std::vector<TextLine>> {
        // As the pool answers when a photo's wait runs past its limit.
        if (path.ends_with("slow.jpg")) return fail(ErrorCode::cancelled, "OCR worker 等待超时（>{}ms）", limit.count());
        if (path.ends_with("garbled.jpg")) return fail(ErrorCode::busy, "解析 OCR worker 响应失败: 等待超时");
        return fail("image error: cannot open {}", path);
    });
    auto progress = service::ocr_backfill_batch(50);
    ASSERT_TRUE(progress) << progress.error().message;
    EXPECT_EQ(*progress, (service::OcrBatchProgress{1, 3, 2})) << "only the file's own failure is stored";
    EXPECT_EQ(stored(broken), (std::vector<TextLine>{{"", 0.f}}));
    const std::string text = log_text();
    struct Case {
        const char* line;
        const char* why;
    };
    const Case cases[] = {
        {"OCR 失败 /lib/slow.jpg: OCR 超时（>2s）\n", "the photo's own time-out, in the backfill's words"},
        {"OCR 失败 /lib/garbled.jpg: 解析 OCR worker 响应失败: 等待超时\n", "a worker's text passed on unchanged"},
        {"backfill 完成: 0/3 成功，1 张超时", "one time-out: a path with the word in it is none"},
    };
    for (const auto& c : cases) EXPECT_NE(text.find(c.line), std::string::npos) << c.why << "\n" << text;
}

// A start over a library with many unreadable photos writes one warning a batch, with the
// count and the first few paths; each photo's own line is at debug level.
TEST_F(OcrBackfillTest, ABatchOfFailedPhotosIsOneWarningWithItsCount) {
    recogniser.reads_with(by_name);
    struct Case {
        int failing;
        std::string warning;  // empty: no warning at all
        std::size_t named;
        const char* why;
    };
    const Case cases[] = {
        {0, "", 0, "a batch that read every photo warns of nothing"},
        {1, "本批 1 张照片 OCR 失败: ", 1, "one failure names its path"},
        {7, "本批 7 张照片 OCR 失败: ", 3, "many failures: the first three named, the rest counted"},
    };
    int round = 0;
    for (const auto& c : cases) {
        ++round;
        add_photo(fmt::format("/lib/r{}-text.jpg", round));
        for (int i = 0; i < c.failing; ++i) add_photo(on_disk(fmt::format("r{}/p{}-corrupt.jpg", round, i)));
        const std::size_t before = log_text().size();
        ASSERT_TRUE(service::ocr_backfill_batch(50)) << c.why;
        const std::string added = log_text().substr(before);
        std::vector<std::string> warnings;
        std::istringstream lines(added);
        for (std::string line; std::getline(lines, line);)
            if (line.find(" WARN") != std::string::npos && line.find("OCR 失败") != std::string::npos) warnings.push_back(line);
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty()) << c.why << "\n" << added;
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u) << c.why << "\n" << added;
        const std::string& w = warnings.front();
        EXPECT_NE(w.find(c.warning), std::string::npos) << c.why << "\n" << w;
        std::size_t named = 0;
        for (std::size_t at = 0; (at = w.find("-corrupt.jpg", at)) != std::string::npos; ++at) ++named;
        EXPECT_EQ(named, c.named) << c.why << "\n" << w;
        const std::size_t rest = static_cast<std::size_t>(c.failing) - c.named;
        EXPECT_EQ(w.find(fmt::format("等另 {} 张", rest)) != std::string::npos, rest > 0) << c.why << "\n" << w;
        EXPECT_NE(added.find("DEBUG"), std::string::npos) << c.why << ": each photo's own line stays at debug";
    }
}

// Text of photos gone from the library stays in both tables unless something forgets it: a
// removed source folder's photos would keep growing the text tables and their index. A run
// that leaves nothing to do forgets the text of paths under no source folder; text under one
// stays for photos that come back (an index cleared and rebuilt, a drive away).
TEST_F(OcrBackfillTest, ARunWithNothingLeftForgetsTheTextOfPhotosOutsideEverySourceFolder) {
    recogniser.reads_with(by_name);
    struct Case {
        std::function<Result<std::vector<std::string>>()> folders;
        std::vector<std::string> kept;
        const char* why;
    };
    const std::vector<std::string> all{"/lib/cleared.jpg", "/lib/sub/in-library.jpg", "/removed/gone.jpg"};
    const Case cases[] = {
        {[] { return Result<std::vector<std::string>>{std::vector<std::string>{"/lib/"}}; },
         {"/lib/cleared.jpg", "/lib/sub/in-library.jpg"},
         "outside every source folder"},
        {[] { return Result<std::vector<std::string>>{std::vector<std::string>{"/lib/sub"}}; },
         {"/lib/sub/in-library.jpg"},
         "a folder beside the removed one"},
        {[] { return Result<std::vector<std::string>>{}; }, all, "no source folder says too little"},
        {[] { return Result<std::vector<std::string>>{fail_text("config.json: bad")}; }, all, "an unreadable list"},
    };
    for (const Case& c : cases) {
        {
            auto conn = db::read_db()->lock_connection();
            ASSERT_TRUE(core::exec_batch(*conn, "DELETE FROM photos; DELETE FROM photo_texts; DELETE FROM photo_texts_fts;"));
        }
        add_photo("/lib/sub/in-library.jpg");
        for (const std::string& p : all)
            ASSERT_TRUE(db::replace_photo_texts(*db::read_db(), p, std::vector<TextLine>{{"street sign", 1.f}}));
        service::set_ocr_source_folders(c.folders);
        ASSERT_TRUE(service::ocr_backfill_library()) << c.why;
        EXPECT_EQ(bridge::ocr_backfill_state_watch().get(), (OcrBackfillState{{false, 1, 1, "done"}}))
            << "nothing read: the end with the library's counts, " << c.why;
        EXPECT_TRUE(notices().empty()) << "nothing read, nothing told: " << c.why;
        std::vector<std::string> kept;
        for (const std::string& p : all)
            if (!stored(p).empty()) kept.push_back(p);
        EXPECT_EQ(kept, c.kept) << c.why;
        auto conn = db::read_db()->lock_connection();
        ASSERT_TRUE(conn);
        auto indexed = core::Statement::prepare(*conn, "SELECT path FROM photo_texts_fts ORDER BY path");
        ASSERT_TRUE(indexed);
        EXPECT_EQ(indexed->collect_texts().value_or(std::vector<std::string>{}), c.kept) << c.why;
    }
}

// A run that leaves photos to do (a worker failed on one) forgets nothing.
TEST_F(OcrBackfillTest, ARunThatLeavesPhotosToDoForgetsNoText) {
    for (const char* p : {"/lib/a-text.jpg", "/lib/b-crash.jpg"}) add_photo(p);
    ASSERT_TRUE(db::replace_photo_texts(*db::read_db(), "/removed/gone.jpg", std::vector<TextLine>{{"old", 1.f}}));
    service::set_ocr_source_folders([] { return Result<std::vector<std::string>>{std::vector<std::string>{"/lib"}}; });
    recogniser.reads_with(by_name);
    ASSERT_TRUE(service::ocr_backfill_library());
    EXPECT_EQ(bridge::ocr_backfill_state_watch().get().status, "done");
    EXPECT_EQ(stored("/lib/a-text.jpg").size(), 1u);
    EXPECT_EQ(stored("/removed/gone.jpg").size(), 1u);
}

// Each call goes through a bounded stretch of the paths with text and says where the next goes
// on, so that no call's cost grows with the library.
TEST_F(OcrBackfillTest, ForgettingOutsideTheFoldersGoesOnWhereTheLastCallStopped) {
    add_photo("/lib/b.jpg");
    for (const char* p : {"/gone/a.jpg", "/lib/b.jpg", "/old/c.jpg", "/old/d.jpg"})
        ASSERT_TRUE(db::replace_photo_texts(*db::read_db(), p, std::vector<TextLine>{{"x", 1.f}}));
    const std::vector<std::string> folders{"/lib"};
    struct Step {
        std::uint64_t max_paths;
        std::uint64_t forgotten;
        std::string next;
    };
    // The third call's page ends short of its limit: the pass is over, the next starts afresh.
    const Step steps[] = {{2, 1, "/lib/b.jpg"}, {1, 1, "/old/c.jpg"}, {5, 1, ""}, {5, 0, ""}};
    std::string from;
    for (const Step& s : steps) {
        auto sweep = service::forget_texts_outside_source_folders(*db::read_db(), folders, from, s.max_paths);
        ASSERT_TRUE(sweep) << sweep.error().message;
        EXPECT_EQ(sweep->forgotten, s.forgotten) << from;
        EXPECT_EQ(sweep->next, s.next) << from;
        from = sweep->next;
    }
    EXPECT_EQ(stored("/lib/b.jpg").size(), 1u);
}

// Readiness is never taken back, so the status asks for the model files as well: a folder whose
// text model went away is no usable text recognition.
TEST(OcrStatus, AvailableOnlyWhileTheModelFilesAreThere) {
    struct Stub final : ocr::TextRecogniser {
        bool is_ready = true;
        Result<void> prepare(const std::filesystem::path&) const override { return {}; }
        bool ready() const override { return is_ready; }
        Result<std::vector<TextLine>> recognise(std::string_view, std::optional<std::chrono::milliseconds>) const override {
            return std::vector<TextLine>{};
        }
    };
    qm_test::TempDir dir("qm-ocr-status");
    auto models = [&](bool det, bool rec, bool dict) {
        std::filesystem::remove_all(dir / "models");
        std::filesystem::create_directories(dir / "models");
        const std::pair<const char*, std::uintmax_t> files[] = {{ocr::kDetModelFile, det ? ocr::kMinModelBytes : 0},
                                                                {ocr::kRecModelFile, rec ? ocr::kMinModelBytes : 0},
                                                                {ocr::kDictFile, dict ? ocr::kMinDictBytes : 0}};
        for (const auto& [name, size] : files) {
            if (size == 0) continue;
            std::ofstream(dir / "models" / name).close();
            std::filesystem::resize_file(dir / "models" / name, size);
        }
    };
    struct Case { bool ready, det, rec, dict, want; const char* why; };
    const Case cases[] = {
        {true, true, true, true, true, "ready with every file"},
        {true, true, false, true, false, "the text model removed after readiness"},
        {true, false, true, true, false, "the detection model removed"},
        {true, true, true, false, false, "the dictionary removed"},
        {false, true, true, true, false, "files present, readiness never passed"},
    };
    Stub stub;
    for (const auto& c : cases) {
        models(c.det, c.rec, c.dict);
        stub.is_ready = c.ready;
        EXPECT_EQ(service::ocr_available(stub, dir / "models"), c.want) << c.why;
    }
}
