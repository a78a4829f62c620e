// Periodic work that may block runs off the loop: the loop's other handlers go on while a run
// hangs, and a run that outlasts the period is never joined by the next.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "app/periodic.hpp"

using namespace std::chrono_literals;

namespace {

// One loop thread, as a loop with every thread stuck would look to its handlers.
struct Loop {
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};
    std::thread thread;
    void start() {
        thread = std::thread([this] {
            auto guard = boost::asio::make_work_guard(io);
            io.run();
        });
    }
    // Before what the runs use goes out of scope: no run starts or is under way after it.
    void stop() {
        io.stop();
        if (thread.joinable()) thread.join();
        pool.join();
    }
    ~Loop() { stop(); }
};

}  // namespace

TEST(Periodic, AHungRunLeavesTheLoopFree) {
    Loop loop;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    std::atomic<bool> first{true};
    qm::app::run_every_on(loop.io, loop.pool, 0ms, 10ms, [&] {
        if (first.exchange(false)) entered.set_value();
        released.wait();
    });
    loop.start();
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    std::promise<void> served;
    boost::asio::post(loop.io, [&] { served.set_value(); });
    EXPECT_EQ(served.get_future().wait_for(10s), std::future_status::ready)
        << "a handler of the loop ran while the periodic run hung";
    release.set_value();
    loop.stop();
}

TEST(Periodic, ARunLongerThanThePeriodIsNeverJoinedByTheNext) {
    Loop loop;
    std::atomic<int> running{0}, most{0}, runs{0};
    qm::app::run_every_on(loop.io, loop.pool, 0ms, 1ms, [&] {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(5ms);
        --running;
        ++runs;
    });
    loop.start();
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (runs.load() < 5 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_GE(runs.load(), 5) << "it runs again after each run";
    loop.stop();
    EXPECT_EQ(most.load(), 1) << "never two at once";
}
