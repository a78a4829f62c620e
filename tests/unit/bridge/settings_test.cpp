#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "bridge/settings.hpp"
#include "bridge/sync_store.hpp"
#include "common/temp_dir.hpp"

using qm::CloseBehavior;
using qm::bridge::SyncStore;

// Two switches of the settings page changed at the same moment: each call reads the stored
// record, changes its own key and saves the whole record, so neither may undo the other.
TEST(CloseBehaviourSettings, ChangesMadeAtTheSameMomentAllLand) {
    qm_test::TempDir tmp("qm-behaviour");
    auto store = SyncStore::in_folder("behavior", tmp.path);
    ASSERT_TRUE(store->save(CloseBehavior{false, false, true}));
    constexpr int kRounds = 40;
    int phase = 0, lost = 0;
    // After each round's two calls, the record must hold both of that round's values.
    std::barrier rounds(2, [&]() noexcept {
        if (phase++ % 2 == 0) return;
        const bool v = (phase / 2 - 1) % 2 == 0;
        const auto b = qm::bridge::close_behavior_or_defaults(*store);
        if (b.minimize_on_close != v || b.show_tray_icon != v || !b.close_action_prompted) ++lost;
    });
    const auto flip = [&](const char* key) {
        for (int i = 0; i < kRounds; ++i) {
            rounds.arrive_and_wait();
            qm::json::Value data{{key, i % 2 == 0}};
            if (std::string_view(key) == "minimize_on_close") data["close_action_prompted"] = true;
            EXPECT_TRUE(qm::bridge::set_close_behavior(data, *store));
            rounds.arrive_and_wait();
        }
    };
    std::thread minimize(flip, "minimize_on_close");
    flip("show_tray_icon");
    minimize.join();
    EXPECT_EQ(lost, 0) << "rounds whose record lost one of the two changes";
}
