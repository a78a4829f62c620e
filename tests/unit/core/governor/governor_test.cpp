/*
 * Drives the resource governor through simulated time and load, without real waiting for its time
 * rules. A test sets figures in Load, FakeLoadSource hands them to the governor, and Rig::at moves
 * the manual clock and asks for a verdict. Over samples that last 3 s drop the permit limit to 1,
 * and calm then raises it one step per 30 s up to the baseline given by the processor count.
 * Further tests cover what hangs on that state: permits and their waiters, pacing sleeps, deferral
 * to an active user, and the published status.
 */
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/governor/governor.hpp"
#include "core/governor/user_activity.hpp"

namespace {

using namespace std::chrono_literals;
using qm::GovernorStatus;
using qm::core::ManualClock;
using qm::core::ResourceGovernor;
using qm::ResourceGovernorConfig;
using qm::core::UserActivity;

// Figures the test sets; shared with the governor that owns the source.
struct Load {
    // One entry per processor, in percent from 0 to 100, whereas the governor's cpu_usage is a
    // fraction: 60 here is reported as 0.6.
    std::vector<float> cpu_percent;
    // With 1 GiB resident of 16 GiB the share is 0.0625, far below the memory threshold, so CPU
    // alone decides unless a test raises the share.
    std::uint64_t total = 16ull << 30;
    // nullopt stands for a process whose memory cannot be found; the governor then counts its
    // share as 0.
    std::optional<std::uint64_t> resident = 1ull << 30;
    int cpu_refreshes = 0;
};

// The governor owns the source through a unique_ptr, so the test could not reach figures kept
// inside it. Sharing Load by shared_ptr lets a test change them between evaluations.
class FakeLoadSource final : public qm::core::LoadSource {
public:
    explicit FakeLoadSource(std::shared_ptr<Load> load) : load_(std::move(load)) {}
    std::vector<float> refresh_cpu() override {
        // Counting the calls shows when the governor really samples and when it reuses its last
        // figure.
        ++load_->cpu_refreshes;
        return load_->cpu_percent;
    }
    std::uint64_t total_memory_bytes() override { return load_->total; }
    std::optional<std::uint64_t> process_resident_bytes() override { return load_->resident; }

private:
    std::shared_ptr<Load> load_;
};

struct Rig {
    // The length of the CPU list is the processor count the governor sees, and so it fixes the
    // baseline limit; 4 entries give 3 permits.
    explicit Rig(std::size_t processors, ResourceGovernorConfig config = {})
        : load(std::make_shared<Load>(Load{std::vector<float>(processors, 0.0f)})),
          activity(clock),
          governor(std::make_unique<FakeLoadSource>(load), config, clock, activity, notify) {}

    // Overwrites the entries in place, so the processor count stays the same. With equal entries
    // the combined figure is simply that percentage.
    void cpu(float percent) { std::fill(load->cpu_percent.begin(), load->cpu_percent.end(), percent); }
    void share(double memory_share) {
        // The cast drops the fraction of a byte, which is fine for shares away from a threshold:
        // 0.9 of 16 GiB is 15461882265.6 and becomes 15461882265. Tests that need an exact
        // boundary set resident themselves.
        load->resident = static_cast<std::uint64_t>(memory_share * static_cast<double>(load->total));
    }
    // Moves to `seconds` after the rig's start and evaluates.
    bool at(double seconds) {
        // The time is counted from the rig's start, not from the last call, so the tables read as
        // timelines. Times in a sequence must rise, or the clock would be moved backwards.
        const auto target = start + std::chrono::duration_cast<ManualClock::duration>(std::chrono::duration<double>(seconds));
        clock.advance(target - clock.now());
        return governor.evaluate_load();
    }

    // Member order matters: start and activity need the clock, and the governor is built last from
    // the members above it. Destruction runs the other way, so the governor goes before the clock,
    // activity and notify objects it was given.
    ManualClock clock;
    ManualClock::time_point start = clock.now();
    std::shared_ptr<Load> load;
    UserActivity activity;
    qm::core::AsyncNotify notify;
    ResourceGovernor governor;
};

TEST(Governor, BaselineFromProcessorCount) {
    // The counts sit on both sides of the steps: up to 2 processors give 1 permit, 3 and 4 give 3,
    // 5 to 8 give 6, and 9 or more tested here give 8. An empty list counts as the smallest
    // machine.
    const std::pair<std::size_t, std::uint64_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 3}, {4, 3},
                                                           {5, 6}, {8, 6}, {9, 8}, {64, 8}};
    for (auto [n, expected] : cases) {
        Rig rig(n);
        EXPECT_EQ(rig.governor.baseline_concurrent(), expected) << n << " processors";
        EXPECT_EQ(rig.governor.max_concurrent(), expected);
    }
}

// The sequences below drive the verdict through the memory share, which is not smoothed:
// 0.9 is over, 0.7 the band between, 0.1 calm (CPU idle throughout).
constexpr double kOver = 0.9, kBand = 0.7, kCalm = 0.1;

// The rows share one rig, so each depends on the state left by those before it; inserting or
// reordering a row changes the later expectations. Raising needs 30 s of calm per step: from 10 s
// the first step comes at 40 s, the next at 70 s.
TEST(Governor, ThrottlesAfterThreeSecondsOverAndStepsBackOnCalm) {
    struct Step { double t; double share; bool throttled; std::uint64_t max; const char* why; };
    const Step steps[] = {
        {0, kOver, false, 6, "first over sample starts the run"},
        {2, kOver, false, 6, "run 2 s old"},
        {4, kOver, true, 1, "run 4 s old: throttled"},
        {6, kCalm, true, 1, "calm period starts"},
        {8, kOver, true, 1, "over while throttled cuts the calm clock"},
        {10, kCalm, true, 1, "calm restarts at 10 s"},
        {38, kCalm, true, 1, "28 s of calm"},
        {40, kCalm, true, 2, "30 s of calm: one step"},
        {42, kBand, true, 2, "band sample changes nothing"},
        {70, kCalm, true, 3, "the calm clock survived the band sample"},
        {100, kCalm, true, 4, ""},
        {130, kCalm, true, 5, ""},
        {160, kCalm, false, 6, "reaching the baseline ends throttling in the same evaluation"},
        {162, kOver, false, 6, "a new run starts from scratch"},
        {164, kOver, false, 6, ""},
        {165, kOver, true, 1, ""},
        {166, kBand, true, 1, ""},
        {167, kOver, true, 1, "over while throttled: limit stays 1"},
    };
    Rig rig(8);
    for (const auto& s : steps) {
        rig.share(s.share);
        EXPECT_EQ(rig.at(s.t), s.throttled) << "t=" << s.t << " " << s.why;
        EXPECT_EQ(rig.governor.max_concurrent(), s.max) << "t=" << s.t << " " << s.why;
    }
}

TEST(Governor, OverRunIsCutOnlyByCalm) {
    struct Case { std::vector<std::pair<double, double>> samples; bool throttled; const char* why; };
    const Case cases[] = {
        {{{0, kOver}, {2, kOver}}, false, "two over samples 2 s apart"},
        {{{0, kOver}, {2, kOver}, {4, kOver}}, true, "samples at 0, 2 and 4 s"},
        {{{0, kOver}, {1.5, kBand}, {3, kOver}}, true, "a band sample does not cut the run"},
        {{{0, kOver}, {1.5, kCalm}, {3, kOver}}, false, "a calm sample does"},
        {{{0, kOver}, {1.5, kCalm}, {3, kOver}, {5, kBand}, {6, kOver}}, true, "new run from 3 s"},
    };
    for (const auto& c : cases) {
        // A fresh rig per case keeps one case's run or throttling from leaking into the next.
        Rig rig(4);
        bool verdict = false;
        for (auto [t, share] : c.samples) {
            rig.share(share);
            // Only the verdict of the last sample is kept. In the last case the run starts at 3 s,
            // survives the band sample at 5 s and is exactly 3 s old at 6 s, which is enough.
            verdict = rig.at(t);
        }
        EXPECT_EQ(verdict, c.throttled) << c.why;
    }
}

TEST(Governor, SmoothedCpuThrottlesToo) {
    Rig rig(4);
    rig.cpu(100);
    rig.at(0);
    rig.at(2);
    // The message is written during the evaluation that starts throttling, so the capture has to
    // begin just before the call at 3 s.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(rig.at(3));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[Governor] 负载持续过高（CPU平滑 100%），降速：并发→1（将阶梯恢复至 3）"), std::string::npos) << log;
    rig.cpu(0);
    rig.at(4);  // smoothed 0.67: calm
    testing::internal::CaptureStderr();
    // Calm began at 4 s, so the steps fall at 34 s and 64 s. The limit goes 1, 2, 3, and reaching
    // 3 also ends throttling, which is why one capture holds both step messages and the release
    // message.
    EXPECT_TRUE(rig.at(34));
    EXPECT_FALSE(rig.at(64)) << "second step reaches the baseline of 3";
    const std::string steps = testing::internal::GetCapturedStderr();
    EXPECT_NE(steps.find("[Governor] 负载回落，阶梯恢复：并发→2/3"), std::string::npos) << steps;
    EXPECT_NE(steps.find("[Governor] 负载回落，阶梯恢复：并发→3/3"), std::string::npos) << steps;
    EXPECT_NE(steps.find("[Governor] 降速解除：并发恢复至基线 3"), std::string::npos) << steps;
}

TEST(Governor, ThresholdComparisonsAreStrict) {
    // The memory share is not smoothed: with 2^24 MiB of memory a share k / 2^24 is exact in
    // both double and float, so the boundaries can be hit exactly.
    const ResourceGovernorConfig config{};
    auto share_bytes = [](float share) {
        const double k = static_cast<double>(share) * 16777216.0;
        // Fails if the share is not a whole multiple of 1/2^24, in which case the cast below would
        // round and the boundary would be missed.
        EXPECT_EQ(k, std::floor(k));
        // k counts MiB, and the shift by 20 turns it into bytes.
        return static_cast<std::uint64_t>(k) << 20;
    };
    {
        Rig rig(4, config);
        rig.load->total = 16777216ull << 20;
        rig.load->resident = share_bytes(config.memory_threshold);
        rig.at(0);
        EXPECT_FALSE(rig.at(5)) << "exactly at the threshold is not over";
    }
    {
        Rig rig(2, config);  // baseline 1: a single calm sample would end throttling
        rig.load->total = 16777216ull << 20;
        // Memory sits on the calm boundary, neither over nor calm, so CPU has to start the
        // throttling and memory alone decides whether it can end.
        rig.load->resident = share_bytes(config.memory_threshold - 0.15f);
        rig.cpu(100);
        rig.at(0);
        ASSERT_TRUE(rig.at(3));
        rig.cpu(0);  // CPU now calm (smoothed 0.67)
        EXPECT_TRUE(rig.at(4)) << "exactly threshold - 0.15 is not calm";
        // One MiB less lowers the share by 1/2^24, the smallest step a float can show in this
        // range.
        rig.load->resident = *rig.load->resident - (1ull << 20);
        EXPECT_FALSE(rig.at(5)) << "just below is calm";
    }
}

TEST(Governor, MemoryShareThrottlesToo) {
    Rig rig(4, {0.85f, 0.30f});
    rig.load->resident = 6ull << 30;  // 6 of 16 GiB = 0.375 > 0.30
    rig.at(0);
    EXPECT_TRUE(rig.at(3));
    auto status = rig.governor.snapshot();
    EXPECT_DOUBLE_EQ(status.process_memory_mb, 6144.0);
    EXPECT_DOUBLE_EQ(status.total_memory_mb, 16384.0);
    EXPECT_FLOAT_EQ(status.memory_usage, 0.375f);

    Rig unknown(4, {0.85f, 0.30f});
    unknown.load->resident = std::nullopt;  // no entry for this process: ratio 0
    unknown.at(0);
    EXPECT_FALSE(unknown.at(3));
    EXPECT_EQ(unknown.governor.snapshot().process_memory_mb, 0.0);
}

TEST(Governor, SamplesAtMostOncePerSecondAndTreatsClockAnomaliesAsRecent) {
    Rig rig(4);
    // Taken after construction so that only refreshes caused by the evaluations are counted: one
    // at 0 s, none at 0.5 s and 0.99 s, one more at 1.0 s.
    const int base = rig.load->cpu_refreshes;  // the constructor's first refresh
    rig.at(0);
    rig.at(0.5);
    rig.at(0.99);
    EXPECT_EQ(rig.load->cpu_refreshes, base + 1);
    rig.at(1.0);
    EXPECT_EQ(rig.load->cpu_refreshes, base + 2);

    // get_system_load twice within a second: the same CPU figure.
    rig.cpu(50);
    rig.at(2);
    const float first = rig.governor.snapshot().cpu_usage;
    rig.cpu(100);
    // Only 300 ms have passed since the last sample, so the snapshot still reports the figure from
    // the 50 percent load and not the new 100.
    rig.clock.advance(300ms);
    EXPECT_EQ(rig.governor.snapshot().cpu_usage, first);
}

TEST(Governor, SmoothsTheCpuSample) {
    Rig rig(2);
    rig.cpu(60);
    rig.at(0);
    EXPECT_FLOAT_EQ(rig.governor.snapshot().cpu_usage, 0.6f) << "first sample taken as is";
    rig.cpu(0);
    rig.at(1);
    // The old figure keeps a weight of 0.67: after 0.6 a sample of 0 gives 0.402, not 0.
    EXPECT_FLOAT_EQ(rig.governor.snapshot().cpu_usage, 0.67f * 0.6f);
    Rig none(0);
    none.at(0);
    EXPECT_EQ(none.governor.snapshot().cpu_usage, 0.0f) << "no processors listed: sample 0";
}

// Lowering the limit leaves the count of held permits above it for a while. New requests are
// refused until enough holders have given back: with 3 held and limit 1, two releases still leave
// the limit reached.
TEST(GovernorPermits, LimitCountsAndLoweringDoesNotRevoke) {
    Rig rig(4);  // baseline 3
    EXPECT_TRUE(rig.governor.try_acquire_permit());
    EXPECT_TRUE(rig.governor.try_acquire_permit());
    EXPECT_TRUE(rig.governor.try_acquire_permit());
    EXPECT_FALSE(rig.governor.try_acquire_permit());
    rig.cpu(100);
    rig.at(0);
    ASSERT_TRUE(rig.at(3));
    EXPECT_EQ(rig.governor.snapshot().active_permits, 3u) << "held permits stay";
    rig.governor.release_permit();
    rig.governor.release_permit();
    EXPECT_FALSE(rig.governor.try_acquire_permit()) << "one still held, limit 1";
    rig.governor.release_permit();
    EXPECT_TRUE(rig.governor.try_acquire_permit());
    rig.governor.release_permit();
    rig.governor.release_permit();  // nothing held: stays at 0
    EXPECT_EQ(rig.governor.snapshot().active_permits, 0u);
}

TEST(GovernorPermits, WaitersWakeOnReleaseAndOnRaisedLimit) {
    Rig rig(2);  // baseline 1
    boost::asio::io_context io;
    int granted = 0;
    rig.governor.async_acquire_permit(io.get_executor(), [&] { ++granted; });
    EXPECT_EQ(granted, 0) << "never run inside the call";
    io.poll();
    // poll stops the context once it has no work left, and a stopped context runs nothing more
    // until it is restarted.
    io.restart();
    EXPECT_EQ(granted, 1);
    rig.governor.async_acquire_permit(io.get_executor(), [&] { ++granted; });
    // The first callback never gave its permit back, so with a limit of 1 both new requests have
    // to queue.
    rig.governor.async_acquire_permit(io.get_executor(), [&] { ++granted; });
    io.poll();
    io.restart();
    EXPECT_EQ(granted, 1) << "limit reached: both wait";
    rig.governor.release_permit();
    io.poll();
    io.restart();
    EXPECT_EQ(granted, 2) << "one release wakes one waiter";
    EXPECT_EQ(rig.governor.snapshot().active_permits, 1u);

    // Throttled at limit 1 with 1 held: a calm step raises the limit and wakes the waiter.
    Rig big(8);
    big.share(kOver);
    big.at(0);
    ASSERT_TRUE(big.at(3));
    ASSERT_TRUE(big.governor.try_acquire_permit());
    int second = 0;
    big.governor.async_acquire_permit(io.get_executor(), [&] { ++second; });
    io.poll();
    io.restart();
    EXPECT_EQ(second, 0);
    big.share(kCalm);
    big.at(4);
    // Calm started at 4 s, so 34 s is the first moment a step is due; the limit goes from 1 to 2
    // and the waiter gets the second permit without a release.
    big.at(34);
    ASSERT_EQ(big.governor.max_concurrent(), 2u);
    io.poll();
    EXPECT_EQ(second, 1);
}

TEST(GovernorPermits, StoredWakeupOnlyMakesTheNextWaiterLookAgain) {
    Rig rig(2);
    ASSERT_TRUE(rig.governor.try_acquire_permit());
    rig.governor.release_permit();
    rig.governor.release_permit();  // nothing held: the count stays 0, a wake-up is stored
    EXPECT_EQ(rig.governor.snapshot().active_permits, 0u);
    boost::asio::io_context io;
    int granted = 0;
    rig.governor.async_acquire_permit(io.get_executor(), [&] { ++granted; });
    rig.governor.async_acquire_permit(io.get_executor(), [&] { ++granted; });
    io.poll();
    // The first request takes the only permit. The stored wake-up may make the second one look
    // again, but it finds the limit reached and keeps waiting, so a surplus release never turns
    // into an extra permit.
    EXPECT_EQ(granted, 1);
    EXPECT_EQ(rig.governor.snapshot().active_permits, 1u);
}

TEST(GovernorPermits, ManyTasksNeverExceedTheLimit) {
    Rig rig(4);  // limit 3
    boost::asio::io_context io;
    std::atomic<int> inside{0}, peak{0}, finished{0};
    // A chain takes and gives back a permit `left` times, starting the next round from inside the
    // callback. The 8 chains of 200 rounds make 1600 grants, run by 4 threads.
    std::function<void(int)> chain = [&](int left) {
        if (left == 0) {
            ++finished;
            return;
        }
        // `left` is copied because the enclosing call has returned by the time the callback runs;
        // the other captures are locals that outlive the joined threads.
        rig.governor.async_acquire_permit(io.get_executor(), [&, left] {
            const int now = ++inside;
            int seen = peak.load();
            // Raises peak to `now` if it is higher. A failed exchange reloads `seen`, so the loop
            // ends once another thread has stored an equal or larger value.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            // Must come before the release: otherwise the next holder could enter while this one
            // is still counted, and peak could pass 3 with the limit respected.
            --inside;
            rig.governor.release_permit();
            chain(left - 1);
        });
    };
    for (int t = 0; t < 8; ++t) chain(200);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(finished.load(), 8);
    EXPECT_LE(peak.load(), 3);
    EXPECT_EQ(rig.governor.snapshot().active_permits, 0u);
}

TEST(GovernorPacing, SleepsByTheSmoothedLoadWhileThrottled) {
    struct Case { float cpu; ManualClock::duration pause; };
    // The load is constant, so the smoothed figure equals the set one, and all three lie above the
    // 0.85 threshold. The busier the machine, the longer the pause.
    const Case cases[] = {{97, 200ms}, {92, 100ms}, {88, 50ms}};
    for (const auto& c : cases) {
        Rig rig(4);
        rig.cpu(c.cpu);
        rig.at(0);
        rig.at(3);
        // slept() adds up sleeps only; the advance that follows does not count, so the difference
        // is the pause alone.
        const auto before = rig.clock.slept();
        rig.clock.advance(1s);
        rig.governor.pace_if_throttled();
        EXPECT_EQ(rig.clock.slept() - before, c.pause) << c.cpu;
    }
    Rig calm(4);
    calm.governor.pace_if_throttled();
    EXPECT_EQ(calm.clock.slept(), ManualClock::duration::zero());
}

TEST(GovernorUserActivity, FourSecondWindowAndBoundedWait) {
    Rig rig(4);
    EXPECT_FALSE(rig.governor.user_recently_active()) << "no report yet";
    rig.activity.record();
    rig.clock.advance(3900ms);
    EXPECT_TRUE(rig.governor.user_recently_active());
    EXPECT_TRUE(rig.governor.should_defer_background());
    rig.clock.advance(100ms);
    EXPECT_FALSE(rig.governor.user_recently_active()) << "false from 4.0 s on";
    EXPECT_FALSE(rig.governor.should_defer_background());

    rig.activity.record();
    const auto before = rig.clock.slept();
    rig.governor.wait_while_user_active(20s);
    // Sleeping on the manual clock moves its time forward, so the wait runs into the 4 s window's
    // end by itself, well before its 20 s limit.
    EXPECT_EQ(rig.clock.slept() - before, 4s) << "returns once the user is idle";
    rig.activity.record();
    const auto again = rig.clock.slept();
    rig.governor.wait_while_user_active(1s);
    EXPECT_EQ(rig.clock.slept() - again, 1s) << "stops at the limit";
    rig.clock.advance(10s);
    const auto idle = rig.clock.slept();
    rig.governor.wait_while_user_active(20s);
    EXPECT_EQ(rig.clock.slept(), idle) << "idle user: no wait";

    // A report stamped after now (clock anomaly) counts as recent.
    ManualClock other;
    UserActivity future(other);
    future.record();
    other.advance(-1h);
    EXPECT_TRUE(future.recently_active());
}

TEST(GovernorStatus, SnapshotCarriesCountsAndWorkers) {
    Rig rig(4);
    ASSERT_TRUE(rig.governor.try_acquire_permit());
    qm::core::ActiveWorkerScope worker;
    // The worker count does not belong to the rig, so it is compared with a value read here, which
    // already includes `worker`.
    const auto before = qm::core::active_workers();
    {
        qm::core::ActiveWorkerScope second;
        EXPECT_EQ(rig.governor.snapshot().active_workers, before + 1);
    }
    auto s = rig.governor.snapshot();
    EXPECT_EQ(s.active_permits, 1u);
    EXPECT_EQ(s.max_concurrent, 3u);
    EXPECT_EQ(s.active_workers, before);
    EXPECT_FALSE(s.is_throttled);
}

TEST(GovernorStatus, ActiveWorkersNeverGoBelowZero) {
    while (qm::core::active_workers() > 0) qm::core::active_workers_sub();
    qm::core::active_workers_sub();
    EXPECT_EQ(qm::core::active_workers(), 0u);
}

TEST(GovernorStatus, PublisherTicksAtOnceAndSetKeepsWorkers) {
    Rig rig(4);
    std::vector<qm::SystemLoad> seen;
    qm::core::system_load_state().subscribe([&](const qm::SystemLoad& s) { seen.push_back(s); });

    // Declared after the rig and so destroyed before it: a tick still pending is dropped while the
    // governor it refers to exists.
    boost::asio::io_context io;
    qm::core::start_system_load_publisher(io.get_executor(), rig.governor);
    io.poll();
    ASSERT_EQ(seen.size(), 1u) << "first tick at once";
    EXPECT_EQ(seen[0].max_concurrent, 3u);

    GovernorStatus with_workers;
    with_workers.active_workers = 7;
    qm::core::publish_system_load(with_workers);
    GovernorStatus later;
    later.cpu_usage = 0.5f;
    later.active_workers = 99;
    // The other fields are replaced, but the 99 is dropped in favour of the 7 published before.
    qm::core::set_system_load(later);
    EXPECT_EQ(qm::core::system_load_state().get().active_workers, 7u) << "set keeps the publisher's worker count";
    EXPECT_EQ(qm::core::system_load_state().get().cpu_usage, 0.5f);
    // The callback refers to the local `seen`, so it has to be removed before the test returns.
    qm::core::system_load_state().subscribe(nullptr);
}

}  // namespace
