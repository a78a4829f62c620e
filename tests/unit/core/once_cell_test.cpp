/*
 * Exercises a cell that is built at most once and then shared. Later callers get the object of the
 * first build, whatever builder they bring, and a build that fails or throws leaves the cell
 * failed for good. The tests count builds, compare addresses and pass a different builder the
 * second time, so a rebuild would show.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/once_cell.hpp"

using qm::core::OnceCell;

TEST(OnceCell, ConcurrentUsersShareOneBuild) {
    OnceCell<std::string> cell;
    std::atomic<int> builds{0};
    std::atomic<bool> go{false};
    std::vector<const std::string*> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop changes it while threads run; each
        // thread then writes its own slot, so the vector needs no lock.
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            seen[i] = &cell.get_or_init([&] {
                ++builds;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the others arrive and wait
                return std::string("previews");
            });
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(builds.load(), 1);
    for (const auto* p : seen) {
        EXPECT_EQ(p, seen[0]);
        EXPECT_EQ(*p, "previews");
    }
    EXPECT_EQ(cell.get(), seen[0]);
}

TEST(OnceCell, AFailedBuildStaysFailed) {
    OnceCell<int> cell;
    int builds = 0;
    auto failing = [&]() -> qm::Result<int> {
        ++builds;
        return qm::fail("table unreadable");
    };
    auto first = cell.get_or_try_init(failing);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "table unreadable");
    // This builder would succeed with 5, so getting the old error back shows that it was not run.
    auto again = cell.get_or_try_init([&]() -> qm::Result<int> { ++builds; return 5; });
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "table unreadable") << "later users fail the same way";
    EXPECT_EQ(builds, 1) << "never built again";
    EXPECT_TRUE(cell.failed());
    EXPECT_EQ(cell.get(), nullptr);
    EXPECT_THROW(cell.get_or_init([] { return 1; }), std::runtime_error);
}

TEST(OnceCell, AThrowingBuildReachesItsCallerAndPoisonsTheCell) {
    OnceCell<std::vector<int>> cell;
    EXPECT_THROW(cell.get_or_init([]() -> std::vector<int> { throw std::length_error("too big"); }), std::length_error);
    try {
        cell.get_or_init([] { return std::vector<int>{1}; });
        FAIL() << "a poisoned cell must not build again";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("too big"), std::string::npos) << e.what();
    }
    auto r = cell.get_or_try_init([] { return std::vector<int>{1}; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "too big");
}

TEST(OnceCell, ValuesThatCannotMoveAreBuiltInPlace) {
    OnceCell<std::atomic<unsigned long>> counter;
    auto& c = counter.get_or_init([] { return std::atomic<unsigned long>(1); });
    EXPECT_EQ(c.fetch_add(1), 1u);
    // fetch_add returned the old 1 and left 2 behind; a rebuilt counter would read 100.
    EXPECT_EQ(counter.get_or_init([] { return std::atomic<unsigned long>(100); }).load(), 2u);
    OnceCell<int> ok;
    auto r = ok.get_or_try_init([]() -> qm::Result<int> { return 7; });
    ASSERT_TRUE(r);
    // The first star opens the result, the second reaches the int in the cell.
    EXPECT_EQ(**r, 7);
}
