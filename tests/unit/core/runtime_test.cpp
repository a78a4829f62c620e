/*
 * Checks thread pools by sending them tasks that look at the thread they run on. A probe reads its
 * own thread's name, stack size or nice value and hands the result back through a promise or a
 * locked set, so the assertions stay on the test's thread. The sizing functions are first checked
 * against tables and then reused with logical_cores() to work out what the live pools must look
 * like on the machine at hand.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "core/runtime.hpp"
#include "core/shared_state.hpp"

using namespace qm::core;
using namespace std::chrono_literals;

TEST(Runtime, DataParallelPoolIsHalfTheProcessorsFromOneToEight) {
    struct Case { unsigned processors, threads; };
    // Integer halving held to 1..8: 15 gives 7, 1 gives 1 rather than 0, and 64 stops at 8. Zero
    // processors is a case apart and gives 2, the same as 4 processors.
    const Case cases[] = {{0, 2}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {12, 6},
                          {14, 7}, {15, 7}, {16, 8}, {17, 8}, {64, 8}};
    for (const auto& c : cases) EXPECT_EQ(data_parallel_pool_size(c.processors), c.threads) << c.processors;
}

TEST(Runtime, DecodePoolIsTheProcessorsFromTwoToSix) {
    struct Case { unsigned processors, threads; };
    // The count is held to 2..6, so 1 rises to 2 and 7 drops to 6. Zero gives 4, not the lower
    // bound.
    const Case cases[] = {{0, 4}, {1, 2}, {2, 2}, {4, 4}, {6, 6}, {7, 6}, {16, 6}};
    for (const auto& c : cases) EXPECT_EQ(decode_pool_size(c.processors), c.threads) << c.processors;
}

TEST(Runtime, WorkerThreadsAreNamedAndHaveBigStacks) {
    auto rt = Runtime::start({.worker_threads = 2, .blocking_threads = 2});
    ASSERT_TRUE(rt) << rt.error().message;
    EXPECT_EQ((*rt)->worker_count(), 2u);
    std::promise<std::pair<std::string, std::size_t>> seen;
    boost::asio::post((*rt)->executor(), [&] {
        // Linux limits a thread name to 16 bytes with its terminator.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        pthread_attr_t attr;
        // Stays 0 if the attributes cannot be read, so the size check below then fails.
        std::size_t stack = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        }
        seen.set_value({name, stack});
    });
    auto f = seen.get_future();
    // Must end the test on a timeout, because get() would otherwise block without limit.
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    const auto [name, stack] = f.get();
    EXPECT_EQ(name, "quillmere-wk");
    EXPECT_GE(stack, std::size_t{8} << 20);
}

TEST(Runtime, AThrowingTaskDoesNotStopTheRuntime) {
    auto rt = Runtime::start({.worker_threads = 1, .blocking_threads = 1});
    ASSERT_TRUE(rt);
    // With a single worker, the second task can run only if the pool still serves tasks after the
    // exception.
    boost::asio::post((*rt)->executor(), [] { throw std::runtime_error("task failed on purpose"); });
    std::promise<void> after;
    boost::asio::post((*rt)->executor(), [&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(60s), std::future_status::ready);

    std::promise<bool> blocking_ran;
    boost::asio::post((*rt)->blocking(), [&] { blocking_ran.set_value(true); });
    auto b = blocking_ran.get_future();
    ASSERT_EQ(b.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(b.get());
}

TEST(Runtime, ProcessWideRuntimeAndArenaAreBuiltOnce) {
    auto a = start_process_runtime();
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(*a, &runtime());
    EXPECT_GE(runtime().worker_count(), 1u);
    // Equal addresses show that a second call returns the same arena and does not build another.
    EXPECT_EQ(&parallel_arena(), &parallel_arena());
    EXPECT_EQ(parallel_arena().max_concurrency(), static_cast<int>(data_parallel_pool_size(logical_cores())));
}

TEST(Runtime, DecodePoolThreadsAreNamedByIndex) {
    const unsigned n = decode_pool_size(logical_cores());
    std::mutex mu;
    std::set<std::string> names;
    auto all = std::make_shared<std::latch>(n);  // outlives the tasks still leaving it
    // n tasks that each hold their thread until all have started: one per thread.
    for (unsigned i = 0; i < n; ++i) {
        boost::asio::post(embed_decode_pool(), [&, all] {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            {
                std::lock_guard l(mu);
                names.insert(name);
            }
            all->arrive_and_wait();
        });
    }
    // Each task inserts its name before it arrives, so the set is complete once the latch opens.
    // It opens only with n tasks in flight at once, which takes n threads.
    all->wait();
    std::set<std::string> expected;
    for (unsigned i = 0; i < n; ++i) expected.insert("embed-decode-" + std::to_string(i));
    std::lock_guard l(mu);
    EXPECT_EQ(names, expected);
}

namespace {
// The nice value and name of the thread that runs a task posted to `pool`.
std::pair<int, std::string> pool_thread_priority(boost::asio::thread_pool& pool) {
    std::promise<std::pair<int, std::string>> seen;
    boost::asio::post(pool, [&] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        // On Linux the nice value belongs to the thread, so passing a thread id to PRIO_PROCESS
        // reads this thread's value and not one for the whole process.
        seen.set_value({::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), name});
    });
    auto f = seen.get_future();
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    return f.get();
}
}  // namespace

// The scan decodes beside the window's requests: its pool must yield the cores, while the pool
// of the indexing that must not be slowed keeps the process's priority.
TEST(Runtime, TheBackgroundDecodePoolRunsAtTheLowestPriorityAndTheOtherDoesNot) {
    // The baseline is the test's own value rather than 0, since the test itself may have been
    // started niced.
    const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    for (int i = 0; i < 8; ++i) {
        const auto [nice, name] = pool_thread_priority(background_decode_pool());
        // 19 is the weakest nice value on Linux.
        EXPECT_EQ(nice, 19) << name;
        EXPECT_TRUE(name.starts_with("decode-bg-")) << name;
    }
    const auto [nice, name] = pool_thread_priority(embed_decode_pool());
    EXPECT_EQ(nice, own) << name;
    EXPECT_TRUE(name.starts_with("embed-decode-")) << name;
}
