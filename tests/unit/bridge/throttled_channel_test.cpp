/*
 * Tests the channel that limits progress updates to one per 100 ms, while plain sends always go
 * through. A manual clock makes the windows exact, and a recording function takes the place of the
 * receiver. The last test uses the channel built from a UI argument, whose messages arrive as UI
 * events.
 */
#include <gtest/gtest.h>

#include <thread>

#include "bridge/throttled_channel.hpp"
#include "core/ui_events.hpp"

using namespace std::chrono_literals;
using qm::bridge::ThrottledChannel;
using qm::json::Value;

namespace {

// The channel refers to the clock and its function to this object, so the channel is declared
// last: it is built after them and destroyed before them. The rig must stay in place for the same
// reason.
struct ChannelRig {
    qm::core::ManualClock clock;
    std::vector<int> sent;
    bool failing = false;
    ThrottledChannel channel{[this](const qm::json::Text& m) -> qm::Result<void> {
                                 if (failing) return qm::fail("closed");
                                 sent.push_back(m.value()["n"].get<int>());
                                 return {};
                             },
                             clock};
};

}  // namespace

TEST(ThrottledChannel, PassesOneUpdatePerWindowAndEveryUnconditionalOne) {
    ChannelRig r;
    EXPECT_TRUE(r.channel.send_throttled(Value{{"n", 1}})) << "the first throttled update passes";
    r.clock.advance(50ms);
    EXPECT_TRUE(r.channel.send_throttled(Value{{"n", 2}})) << "a dropped update is a success";
    // Sent at 50 ms without moving the window. If it did, the update at 100 ms would come only 50
    // ms later and be dropped.
    EXPECT_TRUE(r.channel.send(Value{{"n", 3}}));
    r.clock.advance(50ms);
    const ThrottledChannel copy = r.channel;
    EXPECT_TRUE(copy.send_throttled(Value{{"n", 4}})) << "exactly 100 ms after the first passes";
    // Now at 199 ms, 99 ms after the copy's update. With a window of its own the original would
    // count from 0 and let 5 through.
    r.clock.advance(99ms);
    EXPECT_TRUE(r.channel.send_throttled(Value{{"n", 5}})) << "copies share the window";
    EXPECT_EQ(r.sent, (std::vector<int>{1, 3, 4}));
}

TEST(ThrottledChannel, AFailingChannelReportsAndStillOpensAWindow) {
    ChannelRig r;
    r.failing = true;
    auto first = r.channel.send_throttled(Value{{"n", 1}});
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "Channel send failed: closed");
    EXPECT_EQ(r.channel.send(Value{{"n", 2}}).error().message, "Channel send failed: closed");
    r.failing = false;
    // At 10 ms the update is dropped although the receiver works again; at 100 ms the window of
    // the failed send is over and 4 passes.
    r.clock.advance(10ms);
    EXPECT_TRUE(r.channel.send_throttled(Value{{"n", 3}}));
    EXPECT_TRUE(r.sent.empty()) << "the failed send opened the window";
    r.clock.advance(90ms);
    EXPECT_TRUE(r.channel.send_throttled(Value{{"n", 4}}));
    EXPECT_EQ(r.sent, std::vector<int>{4});
}

TEST(ThrottledChannel, TheUiChannelArgumentSendsChannelEvents) {
    std::vector<std::string> seen;
    std::mutex m;
    const auto id = qm::ui_events::subscribe([&](const qm::ui_events::Event& e) {
        std::lock_guard lock(m);
        if (e.name == "channel") seen.push_back(e.data);
    });
    auto channel = ThrottledChannel::from_arg(Value{{"__channel__", 7}});
    ASSERT_TRUE(channel);
    ASSERT_TRUE(channel->send(Value{{"status", "done"}}));
    // A record's message keeps its writer's key order and float text inside the envelope.
    ASSERT_TRUE(channel->send(qm::json::Text::raw(R"({"stage":"done","percent":0.85,"at":[1]})")));
    // The handler refers to the list and the mutex of this test, so it has to be removed before
    // they go away.
    qm::ui_events::unsubscribe(id);
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"id":7,"message":{"status":"done"}})",
                                              R"({"id":7,"message":{"stage":"done","percent":0.85,"at":[1]}})"}));
    EXPECT_FALSE(ThrottledChannel::from_arg(Value{{"__channel__", "x"}}));
    EXPECT_FALSE(ThrottledChannel::from_arg(Value(5)));
}
