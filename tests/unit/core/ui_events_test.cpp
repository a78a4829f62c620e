#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/ui_events.hpp"

namespace ui_events = qm::ui_events;

namespace {

// What a subscriber that captures `this` owns: gone once its owner has unsubscribed.
struct Owner {
    std::atomic<int> calls{0};
    std::atomic<bool> entered{false};
    std::atomic<bool> let_go{false};
};

void wait_for(const std::atomic<bool>& flag) {
    while (!flag.load()) std::this_thread::yield();
}

}  // namespace

TEST(UiEvents, UnsubscribeWaitsForACallInProgressOnAnotherThread) {
    auto owner = std::make_unique<Owner>();
    Owner* self = owner.get();
    std::atomic<bool> finished{false};
    const auto id = ui_events::subscribe([self, &finished](const ui_events::Event& e) {
        if (e.name != "ui-events-test-held") return;
        self->entered = true;
        wait_for(self->let_go);
        self->calls++;  // after its owner is gone, this would write freed memory
        finished = true;
    });
    std::thread emitter([] { ui_events::emit("ui-events-test-held", nlohmann::json::object()); });
    wait_for(self->entered);

    std::atomic<bool> returned_early{false};
    std::thread owner_thread([&] {
        ui_events::unsubscribe(id);
        returned_early = !finished.load();
        owner.reset();
    });
    // Long enough for an unsubscribe that does not wait to have returned and freed the owner.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    self->let_go = true;
    owner_thread.join();
    emitter.join();
    EXPECT_FALSE(returned_early.load()) << "unsubscribe returned while the listener was still running";
    EXPECT_TRUE(finished.load());
}

TEST(UiEvents, AListenerMayUnsubscribeItselfAndIsNotCalledAgain) {
    // Called from inside its own call (directly or through a nested emit), unsubscribe cannot wait
    // for that call, and must return.
    struct Case {
        const char* name;
        bool nested;
    };
    for (const Case& c : {Case{"direct", false}, Case{"from a nested emit", true}}) {
        SCOPED_TRACE(c.name);
        std::atomic<int> calls{0};
        std::uint64_t id = 0;
        id = ui_events::subscribe([&](const ui_events::Event& e) {
            if (e.name == "ui-events-test-outer") {
                calls++;
                if (c.nested) ui_events::emit("ui-events-test-inner", nlohmann::json::object());
                else ui_events::unsubscribe(id);
            } else if (e.name == "ui-events-test-inner") {
                ui_events::unsubscribe(id);
            }
        });
        std::thread emitter([] { ui_events::emit("ui-events-test-outer", nlohmann::json::object()); });
        emitter.join();
        ui_events::emit("ui-events-test-outer", nlohmann::json::object());
        EXPECT_EQ(calls.load(), 1);
        ui_events::unsubscribe(id);  // already gone: no effect
    }
}

TEST(UiEvents, StressOwnersComeAndGoWhileOthersEmit) {
    // Each round's owner is freed right after its unsubscribe returns, while two threads keep
    // emitting: a call still running (or about to start) at that moment would touch freed memory.
    std::atomic<bool> stop{false};
    std::vector<std::thread> emitters;
    for (int t = 0; t < 2; ++t) {
        emitters.emplace_back([&] {
            while (!stop.load()) ui_events::emit("ui-events-test-tick", nlohmann::json::object());
        });
    }
    for (int round = 0; round < 50; ++round) {
        auto owner = std::make_unique<Owner>();
        Owner* self = owner.get();
        const auto id = ui_events::subscribe([self](const ui_events::Event&) {
            self->entered = true;
            self->calls++;
        });
        wait_for(self->entered);
        ui_events::unsubscribe(id);
        const int seen = self->calls.load();
        std::this_thread::yield();
        EXPECT_EQ(self->calls.load(), seen) << "called after unsubscribe returned";
        owner.reset();
    }
    stop = true;
    for (auto& t : emitters) t.join();
}
