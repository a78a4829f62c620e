/*
 * Checks the two ways background work is held back: by a share of CPU time and by a token that one
 * phase holds at a time. The duty-cycle tests feed CPU and wall time to duty_pause and to the two
 * throttles built around a remembered base. The phase tests move a manual clock and watch when
 * PhaseToken refuses, grants or hands over, and what a PhaseGuard does to the token when it is
 * destroyed.
 */
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "core/governor/background_phase.hpp"
#include "core/clock.hpp"
#include "core/governor/duty_cycle.hpp"

namespace {

using namespace std::chrono_literals;
using qm::core::BackgroundPhase;
using qm::core::ManualClock;
using qm::core::PhaseGuard;
using std::chrono::microseconds;

class FakeCpu final : public qm::core::CpuTimeSource {
public:
    // CPU time used so far, in microseconds. It starts above zero because a base of 0 counts as
    // unknown and would suppress the pause.
    std::optional<std::uint64_t> cpu_us = 1'000'000;
    unsigned n = 4;
    std::optional<std::uint64_t> process_cpu_us() override { return cpu_us; }
    unsigned processors() override { return n; }
};

// Usage is CPU time divided by wall time times processors, and the pause stretches the wall time
// until usage falls to the duty share. For 4 CPU seconds in 1 s on 4 processors usage is 1.0; at
// duty 0.75 the target is 1.333333 s, so the pause is 333333 us.
TEST(DutyCycle, PauseRule) {
    const ManualClock clock;
    const auto w0 = clock.now();
    struct Case { double duty; std::int64_t wall_us; std::uint64_t c0; std::optional<std::uint64_t> c1; unsigned n;
                  std::int64_t pause_us; const char* why; };
    // c0 is mostly 1 and not 0, since 0 means unknown; c1 is then one higher, which keeps the
    // difference round. Readings that make no sense give no pause and no error.
    const Case cases[] = {
        {0.75, 1'000'000, 1, 4'000'001, 4, 333'333, "usage 1.0 on 4 processors: target 4/3 s"},
        {0.05, 1'000'000, 1, 4'000'001, 4, 2'000'000, "target 20 s, capped at 2 s"},
        {0.75, 1'000'000, 1, 2'000'001, 4, 0, "usage 0.5 is within the share"},
        {0.75, 1'000'000, 1, 3'000'001, 4, 0, "usage exactly the share: no pause"},
        {0.75, 1'000'000, 1, 4'000'001, 0, 333'333, "unknown processor count counts as 4"},
        {0.75, 1'000'000, 1, 6'000'001, 8, 0, "six of eight processors are allowed"},
        {0.5, 1'000'000, 0, 4'000'000, 4, 0, "base CPU time unknown"},
        {0.5, 1'000'000, 5'000, 4'000, 4, 0, "CPU time went backwards"},
        {0.5, 1'000'000, 1, std::nullopt, 4, 0, "CPU time unreadable"},
        {0.5, 0, 1, 4'000'001, 4, 0, "no wall time"},
        {0.5, -5'000, 1, 4'000'001, 4, 0, "base after now"},
    };
    for (const auto& c : cases) {
        const auto now = w0 + microseconds(c.wall_us);
        EXPECT_EQ(qm::core::duty_pause(c.duty, w0, c.c0, now, c.c1, c.n).count(), c.pause_us) << c.why;
    }
}

TEST(DutyCycle, TaskThrottleMeasuresFromItsCreationAndRebases) {
    ManualClock clock;
    FakeCpu cpu;
    qm::core::DutyCycleThrottle throttle(0.75, clock, cpu);
    clock.advance(1s);
    *cpu.cpu_us += 4'000'000;
    EXPECT_EQ(throttle.pause(), microseconds(333'333));
    clock.advance(1s);
    *cpu.cpu_us += 1'000'000;
    // One CPU second in one wall second on 4 processors is a usage of 0.25, below the share of
    // 0.75.
    EXPECT_EQ(throttle.pause(), microseconds(0)) << "rebased: only the last second counts";

    FakeCpu broken;
    broken.cpu_us = std::nullopt;
    qm::core::DutyCycleThrottle blind(0.75, clock, broken);
    // The reading is back, but without a base there is nothing to subtract from it, so no pause
    // can be worked out.
    broken.cpu_us = 50'000'000;
    clock.advance(1s);
    EXPECT_EQ(blind.pause(), microseconds(0)) << "CPU time unknown at creation";
}

TEST(DutyCycle, SharedThrottleKeepsItsBaseForCallsCloserThan100ms) {
    ManualClock clock;
    FakeCpu cpu;
    qm::core::SharedDutyThrottle shared(clock, cpu);
    EXPECT_EQ(shared.pause(0.75), microseconds(0)) << "first call only sets the base";
    clock.advance(50ms);
    *cpu.cpu_us += 1'000'000;
    EXPECT_EQ(shared.pause(0.75), microseconds(0)) << "50 ms later";
    clock.advance(950ms);
    *cpu.cpu_us += 3'000'000;
    // From the first base, 4 CPU seconds fall in 1 s, which gives 333333 us. Had the call at 50 ms
    // moved the base, 3 CPU seconds in 0.95 s would give only 50000 us.
    EXPECT_EQ(shared.pause(0.75), microseconds(333'333)) << "measured from the first call's base";
}

struct Token {
    ManualClock clock;
    qm::core::PhaseToken token{clock, true};
    ManualClock::time_point start = clock.now();
    // Moves to a time counted from the start, whatever has passed or been slept since.
    void at(std::chrono::seconds t) { clock.advance(start + t - clock.now()); }
};

TEST(PhaseToken, HolderKeepsTheTokenAndRenewsOnlyItsActivity) {
    Token t;
    // The guard must be kept in a variable: its destructor gives the token back, so an unnamed one
    // would free it at once.
    auto index = t.token.enter_phase(BackgroundPhase::Index);
    EXPECT_EQ(index.state(), PhaseGuard::State::held);
    EXPECT_TRUE(t.token.is_current_phase(BackgroundPhase::Index));
    t.at(170s);
    EXPECT_EQ(t.token.enter_phase(BackgroundPhase::Thumbnail).state(), PhaseGuard::State::refused);
    EXPECT_EQ(t.token.enter_phase(BackgroundPhase::Ocr).state(), PhaseGuard::State::refused);
    {
        auto again = t.token.enter_phase(BackgroundPhase::Index);
        EXPECT_EQ(again.state(), PhaseGuard::State::held);
        // `again` gives the token back here; Index's tenure keeps counting from 0 s.
    }
    // The inner guard freed the token even though `index` still exists; a second guard for the
    // same phase does not nest.
    EXPECT_FALSE(t.token.is_current_phase(BackgroundPhase::Index));
    auto retake = t.token.enter_phase(BackgroundPhase::Index);
    t.at(601s);
    testing::internal::CaptureStderr();
    // Counted from the retake at 170 s the tenure would be 431 s, short of the more than 600 s
    // Thumbnail needs against Index. Counted from 0 s it is 601 s.
    auto thumb = t.token.enter_phase(BackgroundPhase::Thumbnail);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(thumb.state(), PhaseGuard::State::held) << "tenure counted from the first take, not the renewal";
    EXPECT_NE(log.find("[Phase] 索引 → 缩略图（前相持相 601s"), std::string::npos) << log;
}

TEST(PhaseToken, GrantTable) {
    // The holder first takes the token at 0 s and gives it back; the asker may run once at
    // `asker_ran`; the holder takes it again (its tenure still counts from 0 s) and at `asked`
    // the asker asks.
    using P = BackgroundPhase;
    struct Case {
        P holder;
        P asker;
        std::optional<std::chrono::seconds> asker_ran;
        std::chrono::seconds asked;
        bool granted;
        const char* why;
    };
    const Case cases[] = {
        {P::Thumbnail, P::Index, std::nullopt, 180s, false, "180 s is not more than 180 s"},
        {P::Thumbnail, P::Index, std::nullopt, 181s, true, "Index after 181 s of Thumbnail"},
        {P::Ocr, P::Index, std::nullopt, 181s, true, "Index after 181 s of Ocr"},
        {P::Index, P::Thumbnail, std::nullopt, 600s, false, "Thumbnail waits for more than 600 s"},
        {P::Index, P::Thumbnail, std::nullopt, 601s, true, "never ran: idle"},
        {P::Index, P::Thumbnail, 10s, 601s, false, "ran at 10 s: idle only 591 s"},
        {P::Index, P::Thumbnail, 10s, 611s, true, "idle 601 s"},
        {P::Ocr, P::Thumbnail, 10s, 181s, true, "Thumbnail over Ocr: time slice only"},
        {P::Thumbnail, P::Ocr, std::nullopt, 181s, true, "Ocr never ran"},
        {P::Thumbnail, P::Ocr, 10s, 181s, false, "Ocr idle 171 s"},
        {P::Thumbnail, P::Ocr, 10s, 1211s, true, "Ocr idle 1201 s"},
        {P::Index, P::Ocr, 10s, 1000s, false, "Ocr over Index needs more than 1200 s idle"},
        {P::Index, P::Ocr, 10s, 1211s, true, ""},
    };
    for (const auto& c : cases) {
        Token t;
        t.token.enter_phase(c.holder);  // taken and given back at once
        if (c.asker_ran) {
            t.at(*c.asker_ran);
            // The token is free here, so the asker gets it whatever its idle time. This short run
            // is what its idle time is later counted from.
            ASSERT_EQ(t.token.enter_phase(c.asker).state(), PhaseGuard::State::held) << c.why;
        }
        t.at(c.asker_ran.value_or(0s) + 1s);
        // Held in an optional so that it can be destroyed on demand below, before the final check.
        std::optional<PhaseGuard> holding(t.token.enter_phase(c.holder));
        ASSERT_EQ(holding->state(), PhaseGuard::State::held) << c.why;
        t.at(c.asked);
        auto asked = t.token.enter_phase(c.asker);
        EXPECT_EQ(asked.state() == PhaseGuard::State::held, c.granted) << c.why;
        holding.reset();  // a taken-over guard leaves the new holder in place
        // After a refusal the holder's reset frees the token, so the asker is not current; after a
        // grant the asker must still be.
        EXPECT_EQ(t.token.is_current_phase(c.asker), c.granted) << c.why;
    }
}

TEST(PhaseToken, TakeoverResetsTheOldTenureAndLongHoldsRestartTheirs) {
    Token t;
    std::optional<PhaseGuard> index(t.token.enter_phase(BackgroundPhase::Index));
    t.at(601s);
    auto thumb = t.token.enter_phase(BackgroundPhase::Thumbnail);
    ASSERT_EQ(thumb.state(), PhaseGuard::State::held);
    // The guard outlived its tenure, and destroying it must not free a token that now belongs to
    // another phase.
    index.reset();
    EXPECT_TRUE(t.token.is_current_phase(BackgroundPhase::Thumbnail)) << "old guard leaves the new holder";
    t.at(601s + 181s);
    auto back = t.token.enter_phase(BackgroundPhase::Index);
    ASSERT_EQ(back.state(), PhaseGuard::State::held);
    // Index's tenure starts anew at the takeover, so Thumbnail cannot take it straight back.
    t.at(601s + 181s + 500s);
    // Index has held for 500 s since 782 s, short of 600 s; counted from its very first take it
    // would be 1282 s.
    EXPECT_EQ(t.token.enter_phase(BackgroundPhase::Thumbnail).state(), PhaseGuard::State::refused);
}

TEST(PhaseToken, OffModeAndWaiting) {
    ManualClock clock;
    qm::core::PhaseToken off(clock, false);
    // With the token switched off, phases do not exclude one another: a guard allows the work but
    // records no holder.
    for (auto p : {BackgroundPhase::Index, BackgroundPhase::Thumbnail, BackgroundPhase::Ocr}) {
        auto g = off.enter_phase(p);
        EXPECT_EQ(g.state(), PhaseGuard::State::off);
        EXPECT_TRUE(g.may_run());
        EXPECT_FALSE(off.is_current_phase(p));
    }

    Token t;
    auto thumb = t.token.enter_phase(BackgroundPhase::Thumbnail);
    int asks = 0;
    // The stop check is asked after a refusal. The third time it says stop, so only two waits of 2
    // s lie between, and an empty result comes back.
    auto stopped = t.token.wait_for_phase(BackgroundPhase::Index, [&] { return ++asks >= 3; });
    EXPECT_FALSE(stopped) << "stop request after refusals";
    EXPECT_EQ(t.clock.slept(), 4s) << "2 s between asks";
    // This wait is never told to stop. It ends because its sleeps move the manual clock until
    // Thumbnail has held for more than 180 s.
    auto got = t.token.wait_for_phase(BackgroundPhase::Index, [] { return false; });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->state(), PhaseGuard::State::held);
    EXPECT_GT(t.clock.now() - t.start, 180s);
}

}  // namespace
