// The backfill controller stepped tick by tick (load rules, calls only on change, the phase
// token on a simulated clock) and the thumbnail count watcher's publications.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/watch_catalogue.hpp"
#include "core/governor/background_phase.hpp"
#include "core/clock.hpp"
#include "media/thumbnails/backfill_controller.hpp"

namespace {

using namespace qm::media;
using namespace std::chrono_literals;
using qm::core::BackgroundPhase;
using qm::core::PhaseGuard;
using qm::ThumbnailGenState;

struct Machine {
    double cpu = 0.1;
    bool active = false;
    bool fill_in = false;
    std::vector<unsigned> limits;  // every set_limit call
    std::vector<bool> holds;       // every hold_fill_in call
    BackfillInputs inputs() {
        return {[this] { return cpu; }, [this] { return active; }, [this] { return fill_in; },
                [this](unsigned n) { limits.push_back(n); }, [this](bool h) { holds.push_back(h); }};
    }
};

TEST(BackfillController, FollowsTheLoadAndCallsTheQueueOnlyOnAChange) {
    Machine m;
    BackfillController c(8, 8, nullptr, m.inputs());
    struct Step {
        double cpu;
        bool active;
        std::vector<unsigned> calls_after;  // all calls so far
        const char* why;
    } steps[] = {
        {0.1, false, {}, "idle at the initial limit: no call"},
        {0.1, true, {2}, "user active: a quarter, rounded up"},
        {0.1, true, {2}, "same limit again: no call"},
        {0.97, false, {2, 4}, "over 95 %: half"},
        {0.6, false, {2, 4, 6}, "exactly 60 %: three quarters"},
        {0.59, false, {2, 4, 6, 8}, "below 60 %: the baseline"},
    };
    for (const auto& s : steps) {
        m.cpu = s.cpu;
        m.active = s.active;
        c.tick();
        EXPECT_EQ(m.limits, s.calls_after) << s.why;
    }
    EXPECT_EQ(c.last_limit(), 8u);
}

TEST(BackfillController, ARefusedPhaseHoldsTheFillInBackButNeverParksTheGroup) {
    qm::core::ManualClock clock;
    qm::core::PhaseToken token(clock, true);
    Machine m;
    m.fill_in = true;
    BackfillController c(4, 4, &token, m.inputs());

    c.tick();  // the token is free: taken, the load limit stays
    EXPECT_TRUE(c.holds_phase());
    EXPECT_TRUE(token.is_current_phase(BackgroundPhase::Thumbnail));
    EXPECT_TRUE(m.limits.empty());
    EXPECT_TRUE(m.holds.empty());

    // Indexing takes the token over after its time slice; the next tick notices and is refused.
    // Indexing waits on its own chunks in the same group, so the group keeps its limit.
    clock.advance(181s);
    std::optional<PhaseGuard> index(token.enter_phase(BackgroundPhase::Index));
    ASSERT_EQ(index->state(), PhaseGuard::State::held);
    c.tick();
    EXPECT_FALSE(c.holds_phase());
    EXPECT_TRUE(c.holds_fill_in_back());
    EXPECT_EQ(m.holds, (std::vector<bool>{true}));
    EXPECT_TRUE(m.limits.empty()) << "the group is never parked for the phase";
    c.tick();  // still refused: no second call
    EXPECT_EQ(m.holds, (std::vector<bool>{true}));

    // A load change while refused moves the limit and keeps the hold.
    m.cpu = 0.97;
    c.tick();
    EXPECT_EQ(m.limits, (std::vector<unsigned>{2}));
    EXPECT_EQ(m.holds, (std::vector<bool>{true}));

    // The fill-in ends: no phase wanted, its batches may go again.
    m.fill_in = false;
    m.cpu = 0.1;
    c.tick();
    EXPECT_EQ(m.holds, (std::vector<bool>{true, false}));
    EXPECT_EQ(m.limits, (std::vector<unsigned>{2, 4}));
    EXPECT_TRUE(token.is_current_phase(BackgroundPhase::Index));

    // Refused again, then the controller stops: the hold does not outlive it.
    m.fill_in = true;
    c.tick();
    EXPECT_EQ(m.holds, (std::vector<bool>{true, false, true}));
    c.release_phase();
    EXPECT_EQ(m.holds, (std::vector<bool>{true, false, true, false}));

    // Index gives the token back; a new fill-in takes it, and releasing hands it back.
    index.reset();
    c.tick();
    EXPECT_TRUE(c.holds_phase());
    c.release_phase();
    EXPECT_FALSE(token.is_current_phase(BackgroundPhase::Thumbnail));
}

TEST(BackfillController, WithPhaseModeOffNoGuardIsEverTaken) {
    qm::core::ManualClock clock;
    qm::core::PhaseToken off(clock, false);  // every ask answers `off`
    for (qm::core::PhaseToken* token : {static_cast<qm::core::PhaseToken*>(nullptr), &off}) {
        Machine m;
        m.fill_in = true;
        BackfillController c(4, 4, token, m.inputs());
        for (int i = 0; i < 3; ++i) c.tick();
        EXPECT_FALSE(c.holds_phase());
        EXPECT_TRUE(m.limits.empty());
        EXPECT_TRUE(m.holds.empty()) << "nothing held back";
    }
}

TEST(BackfillController, TheLoopTicksAtOnceAndGivesThePhaseBackWhenStopped) {
    qm::core::ManualClock clock;
    qm::core::PhaseToken token(clock, true);
    std::atomic<int> ticks{0};
    BackfillInputs in{[&] {
                          ++ticks;
                          return 0.1;
                      },
                      {}, [] { return true; }, {}, {}};
    BackfillController c(2, 2, &token, in);
    std::stop_source stop;
    std::thread loop([&] { run_backfill_controller(c, stop.get_token(), 5ms); });
    for (int i = 0; i < 2000 && ticks.load() < 3; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_GE(ticks.load(), 3);
    stop.request_stop();
    loop.join();
    EXPECT_FALSE(c.holds_phase());
    EXPECT_FALSE(token.is_current_phase(BackgroundPhase::Thumbnail));
}

TEST(ThumbnailCountWatch, CountsOnlyWhileBatchesRunAndPublishesChangesThroughTheBridge) {
    auto& watch_state = qm::bridge::thumbnail_gen_state_watch();
    auto set = [&](auto change) { watch_state.update(change); };
    set([](ThumbnailGenState& s) {
        s.total_photos = 800;
        s.thumbnail_count = 7;
    });

    std::uint64_t batches = 0, files = 300;
    int scans = 0;
    ThumbnailCountWatch watch([&] { return batches; }, [&] {
        ++scans;
        return files;
    });
    watch.tick();
    EXPECT_EQ(scans, 0) << "no batch: no folder scan";
    EXPECT_EQ(watch_state.get().thumbnail_count, 7u);

    batches = 1;
    watch.tick();
    EXPECT_EQ(watch_state.get().thumbnail_count, 300u);
    EXPECT_FLOAT_EQ(watch_state.get().percent, 37.5f);
    // Someone else moves the count; the same folder count is not published over it again.
    set([](ThumbnailGenState& s) { s.thumbnail_count = 299; });
    watch.tick();
    EXPECT_EQ(watch_state.get().thumbnail_count, 299u) << "the same count is not published again";

    // During a generation run the percentage belongs to the loop.
    set([](ThumbnailGenState& s) { s.running = true; });
    files = 320;
    watch.tick();
    EXPECT_EQ(watch_state.get().thumbnail_count, 320u);
    EXPECT_FLOAT_EQ(watch_state.get().percent, 37.5f);

    // Outside a run the percentage follows the count, at most 100.
    set([](ThumbnailGenState& s) { s.running = false; });
    files = 900;
    watch.tick();
    EXPECT_FLOAT_EQ(watch_state.get().percent, 100.0f);

    // With no known total the percentage is left alone.
    set([](ThumbnailGenState& s) {
        s.total_photos = 0;
        s.percent = 12;
    });
    files = 10;
    watch.tick();
    EXPECT_EQ(watch_state.get().thumbnail_count, 10u);
    EXPECT_FLOAT_EQ(watch_state.get().percent, 12.0f);
}

}  // namespace
