#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "bridge/watch.hpp"
#include "unit/bridge/bridge_fixture.hpp"
#include "records/watch_states.hpp"

using namespace std::chrono_literals;
using qm::MemoryPressureState;
using qm::bridge::Watch;
using qm_test::ManualTimer;
using qm_test::RecordingSink;

namespace {

struct Rig {
    qm::core::ManualClock clock;
    ManualTimer timer{clock};
    RecordingSink seen;
    Watch<MemoryPressureState> watch;
    explicit Rig(std::uint64_t throttle_ms = 100, bool attached = true)
        : watch("bridge:watch:MemoryPressureState", MemoryPressureState{}, throttle_ms, {&clock, &timer}) {
        if (attached) watch.attach(seen.sink());
    }
    void set(const char* level) { watch.set(MemoryPressureState{level}); }
};

std::string level(const char* l) { return std::string(R"({"level":")") + l + "\"}"; }

// A state whose JSON conversion fails.
struct Unconvertible {
    int n = 0;
};

}  // namespace

template <>
struct qm::json::Codec<Unconvertible> {
    static qm::json::Value to_value(const Unconvertible&) { throw std::runtime_error("no JSON form"); }
};

TEST(Watch, ThrottlesToOneEventPerWindowWithATrailingLastValue) {
    Rig r;
    r.set("low");
    EXPECT_EQ(r.seen.payloads(), std::vector<std::string>{level("low")}) << "the first publish is sent at once";

    r.timer.advance(10ms);
    for (int i = 0; i < 20; ++i) r.set(i % 2 ? "low" : "normal");
    r.set("x-last");
    EXPECT_EQ(r.seen.events().size(), 1u) << "inside the window nothing more goes out at once";
    EXPECT_EQ(r.timer.scheduled(), 1) << "one trailing emit for the whole burst";
    EXPECT_EQ(r.watch.get().level, "x-last") << "get answers the newest value at once";

    r.timer.advance(89ms);
    EXPECT_EQ(r.seen.events().size(), 1u) << "the window has not ended yet";
    r.timer.advance(1ms);
    ASSERT_EQ(r.seen.events().size(), 2u);
    EXPECT_EQ(r.seen.events()[1].name, "bridge:watch:MemoryPressureState");
    EXPECT_EQ(r.seen.events()[1].payload, level("x-last")) << "the trailing event carries the value stored last";

    // The trailing event opened a new window.
    r.timer.advance(50ms);
    r.set("y");
    EXPECT_EQ(r.seen.events().size(), 2u);
    r.timer.advance(50ms);
    EXPECT_EQ(r.seen.payloads().back(), level("y"));
    EXPECT_EQ(r.timer.scheduled(), 2);
}

TEST(Watch, ValueStoredAfterTheTrailingEmitWasScheduledIsTheOneSent) {
    Rig r;
    r.set("a");
    r.timer.advance(30ms);
    r.set("b");  // schedules the trailing emit
    r.watch.update([](MemoryPressureState& s) { s.level = "c"; });
    r.timer.advance(70ms);
    EXPECT_EQ(r.seen.payloads(), (std::vector<std::string>{level("a"), level("c")}));
}

TEST(Watch, AWindowThatHasJustEndedSendsAtOnce) {
    Rig r;
    r.set("a");
    r.timer.advance(100ms);
    r.set("b");
    EXPECT_EQ(r.seen.payloads(), (std::vector<std::string>{level("a"), level("b")})) << "exactly the throttle passes";
    EXPECT_EQ(r.timer.scheduled(), 0);
}

TEST(Watch, ZeroThrottleSendsEveryChangeAndNeverSchedules) {
    Rig r(0);
    for (const char* l : {"a", "b", "c"}) r.set(l);
    EXPECT_EQ(r.seen.payloads(), (std::vector<std::string>{level("a"), level("b"), level("c")}));
    EXPECT_EQ(r.timer.scheduled(), 0);
}

TEST(Watch, WithoutASinkValuesAreKeptAndAttachingSendsNothing) {
    Rig r(100, false);
    r.set("low");
    EXPECT_EQ(r.watch.get().level, "low");
    r.watch.attach(r.seen.sink());
    EXPECT_TRUE(r.seen.events().empty()) << "attaching sends nothing by itself";
    r.timer.advance(100ms);
    r.set("normal");
    EXPECT_EQ(r.seen.payloads(), std::vector<std::string>{level("normal")});
}

TEST(Watch, GetAnswersACopy) {
    Rig r;
    auto copy = r.watch.get();
    copy.level = "changed";
    EXPECT_EQ(r.watch.get().level, "normal");
}

TEST(Watch, AFailingSinkOrConversionNeverFailsTheWriter) {
    qm::core::ManualClock clock;
    ManualTimer timer{clock};
    RecordingSink seen;
    Watch<Unconvertible> bad("bridge:watch:Bad", Unconvertible{}, 0, {&clock, &timer});
    bad.attach(seen.sink());
    bad.set(Unconvertible{1});
    ASSERT_EQ(seen.events().size(), 1u);
    EXPECT_EQ(seen.events()[0].payload, "null") << "a value without a JSON form goes out as null";

    Rig r(0, false);
    r.watch.attach([](std::string_view, const qm::json::Value&) { throw std::runtime_error("shell gone"); });
    r.set("low");
    r.set("normal");
    EXPECT_EQ(r.watch.get().level, "normal");
}

TEST(Watch, AThreadThatCannotStartLeavesTheNextWindowFree) {
    struct RefusingTimer final : qm::bridge::EmitTimer {
        void run_after(qm::core::Clock::duration, std::function<void()>) override {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
    } refusing;
    qm::core::ManualClock clock;
    RecordingSink seen;
    Watch<MemoryPressureState> w("bridge:watch:MemoryPressureState", MemoryPressureState{}, 100, {&clock, &refusing});
    w.attach(seen.sink());
    w.set({"a"});
    clock.advance(10ms);
    w.set({"b"});  // the trailing emit cannot start
    EXPECT_EQ(w.get().level, "b");
    clock.advance(100ms);
    w.set({"c"});
    EXPECT_EQ(seen.payloads(), (std::vector<std::string>{level("a"), level("c")}));
}

TEST(Watch, OverAnExternalCellForwardsItsPublishes) {
    qm::core::PublishedValue<MemoryPressureState> cell;
    qm::core::ManualClock clock;
    ManualTimer timer{clock};
    RecordingSink seen;
    {
        Watch<MemoryPressureState> w("bridge:watch:MemoryPressureState", cell, 100, {&clock, &timer});
        w.attach(seen.sink());
        cell.set({"low"});
        EXPECT_EQ(w.get().level, "low");
    }
    cell.set({"normal"});  // the watch is gone: its owner's cell goes on alone
    EXPECT_EQ(seen.payloads(), std::vector<std::string>{level("low")});
}

// The real timer and clock: a burst on several threads ends with the last value on the UI.
TEST(Watch, RealThreadsDeliverTheLastValueOfABurst) {
    RecordingSink seen;
    Watch<MemoryPressureState> w("bridge:watch:MemoryPressureState", MemoryPressureState{}, 20);
    w.attach(seen.sink());
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&w] {
            for (int i = 0; i < 200; ++i) w.set({"busy"});
        });
    for (auto& t : writers) t.join();
    w.set({"final"});
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline &&
           (seen.payloads().empty() || seen.payloads().back() != level("final")))
        std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(seen.payloads().empty());
    EXPECT_EQ(seen.payloads().back(), level("final"));
    EXPECT_LT(seen.events().size(), 801u);
}

namespace {

// A manual clock that tells the test when a chosen thread reads it.
class WatchedClock final : public qm::core::Clock {
public:
    time_point now() const override {
        if (watched_ == std::this_thread::get_id()) read_by_watched_.store(true);
        return inner_.now();
    }
    void sleep_for(duration d) override { inner_.sleep_for(d); }
    void advance(duration d) { inner_.advance(d); }
    void watch(std::thread::id id) {
        read_by_watched_.store(false);
        watched_ = id;
    }
    bool read_by_watched() const { return read_by_watched_.load(); }
    qm::core::ManualClock& inner() { return inner_; }

private:
    qm::core::ManualClock inner_;
    std::atomic<std::thread::id> watched_{};
    mutable std::atomic<bool> read_by_watched_{false};
};

// Records what it is sent; holds the sender of one chosen payload until it is let go.
struct GatedSink {
    RecordingSink seen;
    std::string held;
    std::atomic<bool> holding{false};
    std::atomic<bool> let_go{false};
    qm::bridge::EventSink sink() {
        return [this, record = seen.sink()](std::string_view name, const qm::json::Value& payload) {
            if (qm::json::dump(payload) == held && !holding.exchange(true))
                while (!let_go.load()) std::this_thread::yield();
            record(name, payload);
        };
    }
};

}  // namespace

// Two trailing emits and a send at once: the trailing emit that waits for the send lock behind
// the first one must not go out after a newer value's event, or the UI keeps the older value
// (a finished run shown as still running) until the next change.
TEST(WatchStress, ATrailingEmitNeverSendsAValueOlderThanTheLastEventSent) {
    int stale = 0;
    for (int round = 0; round < 100; ++round) {
        WatchedClock clock;
        ManualTimer timer{clock.inner()};
        GatedSink gate;
        gate.held = level("b");
        Watch<MemoryPressureState> w("bridge:watch:MemoryPressureState", MemoryPressureState{}, 100,
                                     {&clock, &timer});
        w.attach(gate.sink());
        w.set({"a"});  // sent at once; the window runs 100 ms
        timer.advance(10ms);
        w.set({"b"});  // the first trailing emit, due at 100 ms
        std::thread first([&] { timer.advance(90ms); });  // sends "b" and is held in the sink
        while (!gate.holding.load()) std::this_thread::yield();
        clock.advance(10ms);
        w.set({"c"});  // the second trailing emit, due at 200 ms
        std::thread second([&] {
            clock.watch(std::this_thread::get_id());
            timer.advance(90ms);  // runs it: it waits for the send lock behind "b"
        });
        while (!clock.read_by_watched()) std::this_thread::yield();
        clock.advance(100ms);
        // A new window: "d" is sent at once, and reaches the send lock about when "b" lets it go,
        // sooner or later from round to round.
        std::thread newest([&] { w.set({"d"}); });
        for (int i = 0; i < round * 7 % 50; ++i) std::this_thread::yield();
        gate.let_go.store(true);
        first.join();
        second.join();
        newest.join();
        // When the second trailing emit restarted the window just before "d" was published, "d"
        // waits for a trailing emit of its own: let that window end as the real timer would.
        timer.advance(100ms);
        const auto sent = gate.seen.payloads();
        ASSERT_FALSE(sent.empty());
        if (sent.back() != level("d")) ++stale;
    }
    EXPECT_EQ(stale, 0) << "rounds whose last event carried an older value than the one stored";
}
