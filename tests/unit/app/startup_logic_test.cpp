/*
 * Tests what the application does around its start and its exit, without a real window. Window
 * sizes and close requests are pure decisions, so tables of inputs and results cover them. Staging
 * of ONNX Runtime works on real files in a temporary folder, and the load watchdog sees the load
 * through hooks that the test controls. The exit tests drive the real exit sequence against a host
 * that counts calls. Exit hooks and the started flag belong to the process, so they carry over
 * from one exit test to the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include "app/app_exit.hpp"
#include "app/app_flags.hpp"
#include "bridge/stores.hpp"
#include "app/ort_staging.hpp"
#include "app/startup_threads.hpp"
#include "app/window_geometry.hpp"
#include "core/runtime.hpp"
#include "core/runtime_paths.hpp"

namespace fs = std::filesystem;
using namespace qm::app;
using qm::CloseBehavior;
using qm::SavedWindowState;
using namespace std::chrono_literals;

// The 1366x728 area shows two rules at once: 90 % is 1229x655, and the width is then cut to the
// base of 1200 while the height stays 655. For 800x560, 90 % would be 720x504, but the result is
// the whole area, because a window may not shrink that far while there is room.
TEST(WindowGeometry, AdaptiveSizeFollowsTheWorkArea) {
    struct Case { std::optional<WorkArea> area; double scale; int w, h; const char* why; };
    const Case cases[] = {
        {WorkArea{0, 0, 1920, 1040}, 1.0, 1200, 800, "full HD with a task bar"},
        {WorkArea{0, 0, 1366, 728}, 1.0, 1200, 655, "small laptop"},
        {WorkArea{0, 0, 1280, 680}, 1.0, 1152, 612, "90 % of the area"},
        {WorkArea{0, 0, 800, 560}, 1.0, 800, 560, "the whole work area"},
        {WorkArea{0, 0, 2560, 1400}, 1.5, 1200, 800, "scaled"},
        {std::nullopt, 1.0, 1080, 720, "no monitor: 90 % of the base"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(adaptive_size(c.area, c.scale), std::make_pair(c.w, c.h)) << c.why;
    }
}

TEST(WindowGeometry, StoredSizeIsFittedAndPositionTested) {
    const WorkArea area{0, 0, 1280, 680};
    struct Case { double w, h; int fw, fh; };
    // The stored size is held between a minimum of 900x600 and the work area, separately for width
    // and height. So 1000x700 keeps its width and loses 20 px of height, while 500x400 grows to
    // the minimum.
    for (const auto& c : {Case{2000, 800, 1280, 680}, Case{500, 400, 900, 600}, Case{1000, 700, 1000, 680}}) {
        SavedWindowState s{0, 0, c.w, c.h, false};
        EXPECT_EQ(fitted_size(s, area, 1.0), std::make_pair(c.fw, c.fh)) << c.w << "x" << c.h;
    }
    // Only the position matters to these checks, so the stored size is a dummy 1x1. The monitor
    // ends at y = 1080: a window at y = 1040 would leave just 40 px to grab and is refused, while
    // one 30 px above the top edge is still accepted.
    const std::vector<WorkArea> monitors = {{0, 0, 1920, 1080}};
    EXPECT_TRUE(position_visible(SavedWindowState{100, -30, 1, 1, false}, monitors)) << "30 px above the top";
    EXPECT_FALSE(position_visible(SavedWindowState{100, 1040, 1, 1, false}, monitors)) << "40 px above the bottom";
    EXPECT_FALSE(position_visible(SavedWindowState{4000, 100, 1, 1, false}, monitors)) << "unplugged monitor";
    // Without a monitor list nothing can prove the position wrong, so even x = 4000 is kept.
    EXPECT_TRUE(position_visible(SavedWindowState{4000, 100, 1, 1, false}, {})) << "no monitor list";
}

TEST(CloseBehaviorTable, DecidesTheActionOfACloseRequest) {
    using R = qm::Result<std::optional<CloseBehavior>>;
    struct Case { R record; CloseAction action; const char* why; };
    // The record's fields are minimise on close, show tray icon and already asked, in that order.
    // A missing tray icon decides before the minimise flag does: {true, false, true} exits, since
    // a hidden window could not be brought back from the tray.
    const Case cases[] = {
        {R(std::nullopt), CloseAction::prompt, "no record"},
        {R(std::unexpected(qm::Error{"Deserialize failed: x"})), CloseAction::prompt, "unreadable"},
        {R(CloseBehavior{true, false, true}), CloseAction::hide_and_exit, "tray off exits"},
        {R(CloseBehavior{true, true, false}), CloseAction::prompt, "not asked yet"},
        {R(CloseBehavior{true, true, true}), CloseAction::hide, "minimise to tray"},
        {R(CloseBehavior{false, true, true}), CloseAction::hide_and_exit, "remembered exit"},
    };
    for (const auto& c : cases) EXPECT_EQ(close_action(c.record), c.action) << c.why;
}

TEST(OrtStaging, PicksTheFirstCandidateAndCopiesWithoutReplacing) {
    // The process id keeps test processes that run side by side apart; the removal below clears
    // what an earlier process with the same id left behind.
    const fs::path root = fs::temp_directory_path() / ("qm_ort_" + std::to_string(getpid()));
    fs::remove_all(root);
    const fs::path res = root / "app", data = root / "data";
    fs::create_directories(res / "resources" / "onnxruntime");
    fs::create_directories(data);
    // Each stream is a temporary that closes at the end of its statement, so the text is on disk
    // before staging reads it. The different texts tell later which source a copy came from.
    std::ofstream(res / "resources" / "onnxruntime" / "libonnxruntime.so") << "new";
    std::ofstream(res / "libonnxruntime.so") << "exe-dir";
    std::ofstream(data / "libonnxruntime_providers_shared.so") << "old";
    std::ofstream(res / "resources" / "onnxruntime" / "libonnxruntime_providers_shared.so") << "newer";

    stage_onnx_runtime(StagingFolders{res, res, data});
    // Both places hold a library, and the one under resources wins over the one beside the
    // program. The path in use remains the resource file, not the copy made in the data folder.
    EXPECT_EQ(qm::core::ort_dylib_path(), res / "resources" / "onnxruntime" / "libonnxruntime.so");
    EXPECT_EQ(qm::core::library_search_dirs().front(), res / "resources" / "onnxruntime");
    auto text = [](const fs::path& p) {
        std::ifstream in(p);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    EXPECT_EQ(text(data / "libonnxruntime.so"), "new") << "copied once";
    EXPECT_EQ(text(data / "libonnxruntime_providers_shared.so"), "old") << "never replaced";
    EXPECT_FALSE(fs::exists(data / "libonnxruntime.so.tmp"));

    // The first candidate folder exists but is empty, so this passes only if the search looks for
    // the model file and not just for a folder.
    fs::create_directories(res / "resources" / "models");
    fs::create_directories(res / "models");
    std::ofstream(res / "models" / "image_encoder_dml.onnx") << "m";
    resolve_resource_model_dir(res);
    EXPECT_EQ(qm::core::resource_model_dir(), res / "models") << "first candidate lacks the CLIP model";
    fs::remove_all(root);
}

TEST(OrtWatchdog, CountsFromTheLoadStartAndWithdrawsTheHint) {
    using Clock = std::chrono::steady_clock;
    // The watchdog runs on its own thread. The two flags are atomic, while the start time and the
    // list of hints are plain objects and need the mutex on both sides.
    std::atomic<bool> pending{false}, loading{true};
    std::optional<Clock::time_point> started;
    std::mutex m;
    std::vector<std::string> hints;
    WatchdogDeps d;
    d.threshold = 300ms;
    d.recheck = 20ms;
    d.poll = 10ms;
    d.load_started = [&] { std::lock_guard l(m); return started; };
    d.load_pending = [&] { return pending.load(); };
    d.model_thread_done = [] { return false; };
    d.still_loading = [&] { return loading.load(); };
    d.set_hint = [&](const std::string& h) { std::lock_guard l(m); hints.push_back(h); };

    std::atomic<bool> fired{false};
    std::thread dog([&] { fired = run_ort_load_watchdog(d); });
    // The load begins late (the UI took its time): the count starts only then.
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard l(m);
        started = Clock::now();
    }
    pending = true;
    // The hint is due about 300 ms after the load start. The loop waits up to 500 x 10 ms, or 5 s,
    // so a slow machine still passes and a hint that never comes fails the size check below
    // instead of hanging the test.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard l(m);
            if (!hints.empty()) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // The watchdog has shown its hint and now rechecks every 20 ms whether the load still runs.
    // Clearing the flag lets it withdraw the hint and return; without that the join would not end.
    // After the join the hints can be read without the lock.
    loading = false;
    dog.join();
    EXPECT_TRUE(fired);
    ASSERT_EQ(hints.size(), 2u);
    EXPECT_EQ(hints[0], kOrtWatchdogHint);
    EXPECT_EQ(hints[1], "");
}

TEST(OrtWatchdog, EndsQuietlyWhenTheLoadFinishesInTime) {
    WatchdogDeps d;
    d.threshold = 2s;
    d.poll = 5ms;
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<int> calls{0};
    d.load_started = [&] { return std::optional(t0); };
    // True for the first four calls and false from the fifth, so at a poll of 5 ms the load ends
    // after some 20 ms, far below the 2 s threshold.
    d.load_pending = [&] { return ++calls < 5; };
    d.model_thread_done = [] { return false; };
    // Stays true on purpose: the pending flag alone has to end the watchdog before it gets as far
    // as a hint.
    d.still_loading = [] { return true; };
    bool hinted = false;
    d.set_hint = [&](const std::string&) { hinted = true; };
    EXPECT_FALSE(run_ort_load_watchdog(d));
    EXPECT_FALSE(hinted);
}

namespace {

// A host without window, monitors or tray that counts hides and exit requests. The counters are
// atomic because the exit sequence runs on other threads than the one that checks them.
struct FakeHost : AppHost {
    std::atomic<int> hides{0}, exits{0};
    bool has_main_window() override { return false; }
    void show_main_window() override {}
    void hide_main_window() override { ++hides; }
    std::optional<WindowGeometry> main_window_geometry() override { return std::nullopt; }
    std::optional<WorkArea> work_area() override { return std::nullopt; }
    std::vector<WorkArea> monitors() override { return {}; }
    void apply_window_size(int, int, bool) override {}
    void apply_window_position(int, int) override {}
    void maximize_main_window() override {}
    qm::Result<void> build_tray(bool) override { return {}; }
    void set_tray_visible(bool) override {}
    void set_tray_status(const std::string&) override {}
    void request_exit(int) override { ++exits; }
    std::optional<qm::Result<nlohmann::json>> shell_command(const std::string&, const nlohmann::json&) override {
        return std::nullopt;
    }
};

}  // namespace

TEST(GracefulExit, SignalsEveryJobWaitsForBusyOnesAndRunsOnce) {
    // The hooks stay registered for the process: keep what they touch alive as long.
    static std::atomic<int> stops{0};
    // Starts busy and is cleared after 300 ms, well inside the 10 s that the exits below are
    // given.
    static std::atomic<bool> busy{true};
    add_exit_stop_signal([] { ++stops; });
    add_exit_stop_signal([] { ++stops; });
    add_exit_busy_probe([] { return busy.load(); });
    FakeHost host;
    std::thread clears([&] {
        std::this_thread::sleep_for(300ms);
        busy = false;
    });
    std::thread a([&] { graceful_exit(host, 10s); });
    std::thread b([&] { graceful_exit(host, 10s); });
    a.join();
    b.join();
    clears.join();
    // Two signals are registered, so one sequence gives 2; a second sequence would tell both again
    // and give 4.
    EXPECT_EQ(stops.load(), 2) << "every stoppable job is told, once";
    EXPECT_EQ(host.exits.load(), 1) << "two exit requests run one sequence";
    EXPECT_FALSE(exit_busy_check());
}

// Long commands and jobs (indexing, downloads, image fetches waiting for a permit) hold threads
// of the blocking pool; a quit, a close or SIGTERM must not queue behind them.
TEST(GracefulExit, RunsWhileEveryThreadOfTheBlockingPoolIsHeld) {
    exit_started().store(false);  // an exit of an earlier test in this process
    // Every job blocks on its own copy of the shared future, so a single set_value frees them all,
    // and the copies stay valid after this test has returned.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < 64; ++i) {  // the pool has 16 to 64 threads
        boost::asio::post(qm::core::runtime().blocking(), [released] { released.wait(); });
    }
    static FakeHost host;  // the exit's thread may outlive a failed wait
    spawn_graceful_exit(host);
    // Waits at most 300 x 100 ms, or 30 s, and stops as soon as the exit request arrives.
    for (int waited = 0; host.exits.load() == 0 && waited < 300; ++waited) std::this_thread::sleep_for(100ms);
    // The pool is freed before the check, so its threads are released whether or not the exit ran.
    // The count may not depend on this release, which is why the wait comes first.
    release.set_value();
    EXPECT_EQ(host.exits.load(), 1) << "the exit ran beside the held pool";
}
