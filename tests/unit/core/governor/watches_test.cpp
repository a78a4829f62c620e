/*
 * Drives the governor's watches by hand against a fake file tree. A rig writes the /sys or /proc
 * text a watch reads, the test calls sample() or step(), and then checks what reached the
 * published value, the counters or the log. Nothing waits for real time: step() returns the delay
 * before its next call, so the polling rhythm is checked as a plain number. Both watches remember
 * earlier readings, so the order of the calls is part of each scenario. The fullscreen and
 * hardware tests mostly feed tables of limits to functions that return their verdict directly.
 */
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/governor/fullscreen_watch.hpp"
#include "core/governor/hardware_profile.hpp"
#include "core/governor/mem_watch.hpp"
#include "core/governor/power_watch.hpp"
#include "common/fake_root.hpp"

namespace {

using namespace std::chrono_literals;
using qm::core::PowerState;
using qm::test::FakeRoot;

// Member order matters: watch is built from root's path and from value, so both must be
// constructed before it and outlive it.
struct PowerRig {
    FakeRoot root;
    qm::core::PublishedValue<PowerState> value;
    std::vector<PowerState> published;
    qm::core::PowerWatch watch{root.path(), value};
    // Subscribing before the first sample lets published record each change from the start. The
    // callback captures this, so a rig must stay at the address where it was built.
    PowerRig() { value.subscribe([this](const PowerState& s) { published.push_back(s); }); }

    // Flips the adapter and the battery status together so that the two sources agree. A rig on
    // which this is never called has no power supply entries, which is the desktop case.
    void mains(bool online) {
        root.write("/sys/class/power_supply/AC/type", "Mains\n");
        root.write("/sys/class/power_supply/AC/online", online ? "1\n" : "0\n");
        root.write("/sys/class/power_supply/BAT0/type", "Battery\n");
        root.write("/sys/class/power_supply/BAT0/status", online ? "Charging\n" : "Discharging\n");
    }
    // Writes the capacity alone; the type file that marks BAT0 as a battery comes from mains().
    void battery(int percent) { root.write("/sys/class/power_supply/BAT0/capacity", std::to_string(percent) + "\n"); }
    // Pins the hardware maximum at 1000000 and writes r times that as the current limit. For
    // example, 0.75 is written as exactly 750000, so a case can sit right on the threshold.
    void ratio(double r) {
        root.write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "1000000\n");
        root.write("/sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq",
                   std::to_string(static_cast<long>(r * 1000000)) + "\n");
    }
    // Takes away both frequency files at once; a later ratio() call would write them again.
    void no_cpufreq() { root.remove("/sys/devices/system/cpu"); }
};

TEST(PowerWatch, DesktopWithoutBatteryPublishesOnce) {
    PowerRig rig;
    rig.watch.sample();
    // The second sample reads an unchanged tree and must publish nothing.
    rig.watch.sample();
    ASSERT_EQ(rig.published.size(), 1u) << "the change from the initial 0 % only";
    // -1 stands for no battery. It differs from the initial 0, which is why the first sample
    // counts as a change.
    EXPECT_EQ(rig.published[0].battery_percent, -1.0f);
    EXPECT_FALSE(rig.published[0].on_battery);
    EXPECT_EQ(rig.value.get().battery_percent, -1.0f);
}

TEST(PowerWatch, UnpluggingLogsOnceAndPercentAlonePublishesWithoutLog) {
    PowerRig rig;
    rig.mains(true);
    rig.battery(80);
    rig.watch.sample();
    // The first sample has already published 80 % on mains. Capturing starts after it, so the log
    // holds what the unplugging caused and nothing earlier.
    rig.mains(false);
    testing::internal::CaptureStderr();
    rig.watch.sample();
    // A repeat without any change: it must neither publish a third value nor log a second line.
    rig.watch.sample();
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rig.published.size(), 2u);
    EXPECT_TRUE(rig.published[1].on_battery);
    // Equal first and last positions mean the text occurs once. Both would also be equal if it
    // were absent, which the next check rules out.
    EXPECT_EQ(log.find("[PowerWatch] on-battery → backfill paused"), log.rfind("[PowerWatch] on-battery"));
    EXPECT_NE(log.find("on-battery → backfill paused"), std::string::npos);

    // Going from 80 to 79 on the same supply is worth a publication but not a log line.
    rig.battery(79);
    testing::internal::CaptureStderr();
    rig.watch.sample();
    log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rig.published.size(), 3u);
    EXPECT_EQ(rig.published[2].battery_percent, 79.0f);
    EXPECT_EQ(log.find("[PowerWatch]"), std::string::npos) << log;

    rig.mains(true);
    testing::internal::CaptureStderr();
    rig.watch.sample();
    log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(rig.value.get().on_battery);
    EXPECT_NE(log.find("[PowerWatch] AC restored → backfill resumes"), std::string::npos) << log;
}

TEST(PowerWatch, ThermalVerdictNeedsTwoSamplesEachWay) {
    // Ratios per sample (negative: no cpufreq) and the expected flag after each.
    struct Case { std::vector<double> ratios; std::vector<bool> flags; const char* why; };
    // In the third row two lows switch the flag on, the 0.8 starts a normal run, the next 0.7
    // breaks it, and the last two 0.8 samples complete a new one. A run must therefore be
    // consecutive in either direction.
    const Case cases[] = {
        {{0.7, 0.7}, {false, true}, "two low samples switch it on"},
        {{0.7, 0.8, 0.7}, {false, false, false}, "interrupted run never switches"},
        {{0.7, 0.7, 0.8, 0.7, 0.8, 0.8}, {false, true, true, true, true, false}, "two normal samples switch it off"},
        {{0.7, 0.7, -1, -1}, {false, true, true, false}, "missing cpufreq counts as normal"},
        {{0.75, 0.75}, {false, false}, "0.75 is not below 0.75"},
    };
    for (const auto& c : cases) {
        // A new rig for each case, because the verdict depends on the samples before it.
        PowerRig rig;
        for (std::size_t i = 0; i < c.ratios.size(); ++i) {
            if (c.ratios[i] < 0) {
                rig.no_cpufreq();
            } else {
                rig.ratio(c.ratios[i]);
            }
            rig.watch.sample();
            EXPECT_EQ(rig.value.get().thermal_throttled, c.flags[i]) << c.why << " sample " << i;
        }
    }
}

// Chains the parts as watch to pressure to value, waterline and trims. The members that pressure
// refers to come before it, and pressure comes before the watch that drives it.
struct MemRig {
    FakeRoot root;
    qm::core::PublishedValue<qm::core::MemoryPressureState> value;
    std::atomic<std::uint64_t> waterline{qm::core::kPreviewWaterlineNormal};
    int trims = 0;
    qm::core::MemoryPressure pressure{value, waterline, [this] { ++trims; }};
    qm::core::MemWatch watch{root.path(), pressure};

    // Sets the available part so that the used share equals percent: 95 leaves (100 - 95) * 10000
    // = 50000 kB of 1000000. The subtraction is unsigned, so percent must not exceed 100.
    void load(unsigned percent) {
        root.write("/proc/meminfo", "MemTotal: 1000000 kB\nMemAvailable: " + std::to_string((100 - percent) * 10000) +
                                        " kB\n");
    }
};

// Walks through the states of step(). A load of 90 or more first asks for a second look after 3 s,
// a second high reading declares low memory and slows polling to 10 s, and a load below 85 ends
// it. The gap between 90 and 85 keeps a load that hovers there from switching back and forth.
TEST(MemWatch, SpikeLowAndRecovery) {
    MemRig rig;
    rig.load(50);
    EXPECT_EQ(rig.watch.step(), 1000ms) << "polled each second";
    rig.load(95);
    EXPECT_EQ(rig.watch.step(), 3000ms) << "signal: confirm 3 s later";
    // 89 lies just under the entry limit, so the confirming step drops the alarm and returns to
    // the normal rhythm.
    rig.load(89);
    testing::internal::CaptureStderr();
    EXPECT_EQ(rig.watch.step(), 1000ms);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[MemWatch] transient spike (load=89), ignored"), std::string::npos) << log;
    EXPECT_FALSE(rig.pressure.low());

    // The file stays the same for the next two steps: the first raises the signal, the second
    // confirms it and applies the low state.
    rig.load(90);
    EXPECT_EQ(rig.watch.step(), 3000ms);
    EXPECT_EQ(rig.watch.step(), 10000ms) << "still 90: low";
    EXPECT_TRUE(rig.pressure.low());
    EXPECT_EQ(rig.waterline.load(), qm::core::kPreviewWaterlineLow);
    EXPECT_EQ(rig.trims, 1);
    EXPECT_EQ(rig.value.get().level, "low");

    rig.load(85);
    EXPECT_EQ(rig.watch.step(), 10000ms) << "85 stays low";
    EXPECT_TRUE(rig.pressure.low());
    // Losing the file while low keeps both the state and the 10 s delay. That differs from a watch
    // that has never had a reading, which the blind rig below covers.
    rig.root.remove("/proc/meminfo");
    EXPECT_EQ(rig.watch.step(), 10000ms) << "a failed reading is skipped";
    rig.load(84);
    EXPECT_EQ(rig.watch.step(), 1000ms);
    EXPECT_FALSE(rig.pressure.low());
    EXPECT_EQ(rig.waterline.load(), qm::core::kPreviewWaterlineNormal);
    EXPECT_EQ(rig.trims, 1) << "recovery does not trim";
    EXPECT_EQ(rig.value.get().level, "normal");
}

TEST(MemWatch, PressureHintTriggersACheckButLoadDecides) {
    MemRig rig;
    rig.load(60);
    // The pressure file makes the first step ask for confirmation although the load is only 60.
    // The confirming step then judges by the load and finds a spike.
    rig.root.write("/proc/pressure/memory", "some avg10=25.00 avg60=1 avg300=1 total=1\n");
    EXPECT_EQ(rig.watch.step(), 3000ms);
    EXPECT_EQ(rig.watch.step(), 1000ms) << "load 60: a spike";
    EXPECT_FALSE(rig.pressure.low());
}

TEST(MemWatch, TransitionsApplyOnceAndUnreadableMeminfoEndsTheWatch) {
    MemRig rig;
    // Calls set() directly, without a watch, to show that repeating the current state has no
    // further effect.
    rig.pressure.set(true);
    rig.pressure.set(true);
    EXPECT_EQ(rig.trims, 1) << "two lows in a row trim once";
    rig.pressure.set(false);
    rig.pressure.set(false);
    EXPECT_EQ(rig.waterline.load(), qm::core::kPreviewWaterlineNormal);

    // load() is never called on this rig, so its tree has no /proc/meminfo. The empty result takes
    // the place of a delay: there is no next poll.
    MemRig blind;
    EXPECT_EQ(blind.watch.step(), std::nullopt) << "fail-open: no meminfo at all";
}

// Width and height must each reach 99 % of the screen, here 1920 * 0.99 = 1900.8 and 1080 * 0.99 =
// 1069.2. The rows sit one pixel either side of those limits.
TEST(FullscreenWatch, NinetyNinePercentRule) {
    const pid_t own = getpid();
    // Returns an optional so that the rows can be mixed with the case of no window at all. The
    // screen is 1920 by 1080 unless a row says otherwise.
    auto window = [](pid_t pid, int w, int h, int sw = 1920, int sh = 1080) {
        qm::platform::ForegroundWindow fw;
        fw.pid = pid;
        fw.width = w;
        fw.height = h;
        fw.screen_width = sw;
        fw.screen_height = sh;
        return std::optional<qm::platform::ForegroundWindow>(fw);
    };
    struct Case { std::optional<qm::platform::ForegroundWindow> w; bool full; const char* why; };
    const Case cases[] = {
        {window(4242, 1900, 1070), false, "1900 < 1900.8"},
        {window(4242, 1901, 1070), true, "1901 >= 1900.8 and 1070 >= 1069.2"},
        {window(4242, 1920, 1069), false, "height short"},
        {window(4242, 3840, 2160), true, "larger than the screen"},
        {window(own, 1920, 1080), false, "our own window"},
        {window(0, 1920, 1080), false, "owner unknown"},
        {window(4242, 1920, 1080, 0, 1080), false, "screen width not positive"},
        {std::nullopt, false, "no active window"},
    };
    for (const auto& c : cases) EXPECT_EQ(qm::core::is_fullscreen(c.w, own), c.full) << c.why;
}

TEST(HardwareProfile, DetectionAndDerivedSizes) {
    const std::uint64_t gib = 1ull << 30;
    auto p = qm::core::make_hardware_profile(0, static_cast<std::uint64_t>(7.9 * static_cast<double>(gib)));
    EXPECT_EQ(p.logical_cores, 4u) << "no count reported counts as 4";
    EXPECT_EQ(p.memory_gb, 8u) << "7.9 GiB rounds up";
    // Zero bytes still count as 1 GB, so the sizes derived from the profile never start from zero
    // memory.
    EXPECT_EQ(qm::core::make_hardware_profile(2, 0).memory_gb, 1u);

    struct Case { std::uint64_t cores, gb, thumbs, batch; };
    // Columns are cores, memory, thumbnails and batch. With 8 cores, 4 GB gives 3 thumbnails and 8
    // GB gives 4, so memory can hold that number down while the batch stays 4. The batch moves in
    // steps: 12 and 15 cores both give 4, and 16 gives 8.
    const Case cases[] = {{1, 32, 1, 1}, {2, 2, 1, 1}, {4, 4, 2, 2}, {8, 4, 3, 4}, {8, 8, 4, 4},
                          {16, 8, 5, 8}, {12, 16, 6, 4}, {32, 64, 8, 8}, {15, 16, 7, 4}};
    for (const auto& c : cases) {
        const qm::core::HardwareProfile hp{c.cores, c.gb};
        EXPECT_EQ(qm::core::thumbnail_baseline_concurrency(hp), c.thumbs) << c.cores << " cores " << c.gb << " GB";
        EXPECT_EQ(qm::core::cpu_embed_batch_for(hp), c.batch) << c.cores << " cores";
    }

    FakeRoot root;
    // 16305000 kB is about 15.55 GiB, as a machine sold with 16 GB reports it, and must come out
    // as 16.
    root.write("/proc/meminfo", "MemTotal: 16305000 kB\nMemAvailable: 1000 kB\n");
    EXPECT_EQ(qm::core::detect_hardware_profile(root.path()).memory_gb, 16u);
    // This one reads the real machine, so a lower bound is as much as can be expected of it.
    EXPECT_GE(qm::core::hardware_profile().logical_cores, 1u);
}

TEST(HardwareProfile, DiskProbeCountsTheUntellableAsUnknown) {
    FakeRoot root;
    // The folder exists, but the fake sysfs has no entry for its device. The second check asks
    // about a path that does not exist. Both answer Unknown instead of failing.
    EXPECT_EQ(qm::core::probe_disk_kind(root.path(), root.path()), qm::platform::DiskKind::Unknown)
        << "empty fake sysfs";
    EXPECT_EQ(qm::core::probe_disk_kind(root.at("/missing"), root.path()), qm::platform::DiskKind::Unknown);
}

}  // namespace
