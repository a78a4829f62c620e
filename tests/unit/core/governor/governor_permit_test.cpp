// A thread waiting for a governor permit sleeps until one is given back, then holds it.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/governor/governor.hpp"
#include "core/governor/governor_permit.hpp"

namespace {

using namespace std::chrono_literals;

TEST(GovernorPermit, AWaiterWakesWhenAPermitIsGivenBack) {
    auto& governor = qm::core::governor();
    int held = 0;
    while (governor.try_acquire_permit()) ++held;
    ASSERT_GT(held, 0);

    std::atomic<bool> got{false};
    auto waiter = std::async(std::launch::async, [&] {
        qm::core::acquire_governor_permit();
        got = true;
    });
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout) << "no permit was free";
    EXPECT_FALSE(got.load());

    qm::core::release_permit();
    --held;
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(got.load());
    // The waiter holds the permit now: none is free until it gives it back.
    EXPECT_FALSE(governor.try_acquire_permit());
    qm::core::release_permit();
    while (held-- > 0) qm::core::release_permit();
    EXPECT_TRUE(governor.try_acquire_permit());
    qm::core::release_permit();
}

}  // namespace
