/*
 * Checks the governor commands end to end against a real ResourceGovernor fed by a constant load
 * source, so the expected numbers do not depend on the machine. The first test sends threshold
 * pairs through set_governor_config and reads them back from the governor and from the saved file.
 * The second checks that asking for the load also publishes it to process-wide state, and that the
 * blurhash pause and user activity reach their shared flags.
 */
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/governor/governor.hpp"
#include "core/governor/governor_config.hpp"
#include "core/governor/user_activity.hpp"
#include "core/shared_state.hpp"
#include "service/governor/governor_commands.hpp"
#include "common/fake_root.hpp"

namespace {

using qm::test::FakeRoot;

class NoLoad final : public qm::core::LoadSource {
public:
    std::vector<float> refresh_cpu() override { return {0, 0, 0, 0}; }
    // 2^34 bytes is 16 GiB; divided by 2^20 it gives the 16384.0 MB expected in the second test.
    std::uint64_t total_memory_bytes() override { return 1ull << 34; }
    std::optional<std::uint64_t> process_resident_bytes() override { return 1ull << 20; }
};

TEST(GovernorCommands, SetValidatesSavesThenApplies) {
    FakeRoot root;
    const auto file = root.path() / "tarnwick" / "governor.json";
    qm::core::ManualClock clock;
    qm::core::UserActivity activity(clock);
    qm::core::AsyncNotify notify;
    qm::core::ResourceGovernor governor(std::make_unique<NoLoad>(), {}, clock, activity, notify);
    EXPECT_EQ(qm::service::get_governor_config(governor).cpu_threshold, 0.85f);
    EXPECT_EQ(qm::service::get_governor_config(governor).memory_threshold, 0.8f);

    struct Case { float cpu; float memory; const char* error; const char* why; };
    // The 0.29/1.5 row breaks both limits, so its message shows which check runs first. NaN
    // compares false with either bound, so a test for "below or above" alone would let it through.
    const Case cases[] = {
        {0.3f, 0.99f, nullptr, "both bounds inclusive"},
        {0.29f, 1.5f, "CPU threshold must be between 30% and 99%", "CPU checked first"},
        {0.5f, 1.0f, "Memory threshold must be between 30% and 99%", "memory above"},
        {0.5f, 0.2f, "Memory threshold must be between 30% and 99%", "memory below"},
        {std::nanf(""), 0.5f, "CPU threshold must be between 30% and 99%", "NaN is refused"},
        {0.6f, 0.7f, nullptr, "ordinary change"},
    };
    // The cases share one governor and run in order: a refused case must leave what the last
    // accepted one set, and the final row's 0.6 is what the failed save below is compared with.
    for (const auto& c : cases) {
        const auto before = qm::service::get_governor_config(governor);
        auto result = qm::service::set_governor_config(governor, {c.cpu, c.memory}, file);
        if (c.error == nullptr) {
            ASSERT_TRUE(result) << c.why << ": " << result.error().message;
            EXPECT_EQ(qm::service::get_governor_config(governor).cpu_threshold, c.cpu) << c.why;
            EXPECT_EQ(qm::core::load_governor_config(file).memory_threshold, c.memory) << c.why;
        } else {
            ASSERT_FALSE(result) << c.why;
            EXPECT_EQ(result.error().message, c.error) << c.why;
            EXPECT_EQ(qm::service::get_governor_config(governor).cpu_threshold, before.cpu_threshold) << c.why;
        }
    }

    // A save that fails leaves the thresholds in memory unchanged.
    std::ofstream(root.path() / "blocker") << "x";
    // A regular file cannot have children, so this save fails whatever the permissions, while 0.4
    // passes validation.
    auto failed = qm::service::set_governor_config(governor, {0.4f, 0.4f}, root.path() / "blocker" / "governor.json");
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().message.empty());
    EXPECT_EQ(qm::service::get_governor_config(governor).cpu_threshold, 0.6f);
}

TEST(GovernorCommands, SystemLoadUpdatesTheWatchAndBlurhashFlag) {
    qm::core::ManualClock clock;
    qm::core::UserActivity activity(clock);
    qm::core::AsyncNotify notify;
    qm::core::ResourceGovernor governor(std::make_unique<NoLoad>(), {}, clock, activity, notify);
    auto status = qm::service::get_system_load(governor);
    EXPECT_EQ(status.max_concurrent, 3u);
    EXPECT_DOUBLE_EQ(status.total_memory_mb, 16384.0);
    EXPECT_EQ(qm::core::system_load_state().get().max_concurrent, 3u);

    EXPECT_FALSE(*qm::core::blurhash_paused()->lock());
    qm::service::set_blurhash_paused(true);
    EXPECT_TRUE(*qm::core::blurhash_paused()->lock());
    // The flag outlives this test; left true, it would break the check above on a repeated run in
    // the same process.
    qm::service::set_blurhash_paused(false);

    qm::service::report_user_activity();
    EXPECT_TRUE(qm::core::user_recently_active()) << "a background batch right after sees the user active";
}

}  // namespace
