/*
 * Runs the Linux readers for power supply, CPU frequency, memory, CPU load and disk kind over a
 * made-up /proc and /sys tree, and the thread priority call on a real thread. The readers take the
 * root folder as an argument, so a test writes the files a kernel would show and compares the
 * figures that come back. A few checks go to the running system instead: the resident size and CPU
 * time of the test process, and the scheduling state of its threads.
 */
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/fake_root.hpp"
#include "platform/cpu_freq.hpp"
#include "platform/cpu_load.hpp"
#include "platform/disk_kind.hpp"
#include "platform/meminfo.hpp"
#include "platform/power_supply.hpp"
#include "platform/thread_priority.hpp"

namespace {

using qm::test::FakeRoot;
namespace platform = qm::platform;

// One folder below power_supply. A null field leaves its file out, as with drivers that lack the
// attribute. The test rows fill the fields by position, so a change of their order changes what
// the rows mean.
struct Supply {
    const char* name;
    const char* type;
    const char* online;    // nullptr: no file
    const char* status;    // batteries
    const char* capacity;  // batteries
    const char* scope;
};

void add_supply(const FakeRoot& root, const Supply& s) {
    const std::string dir = std::string("/sys/class/power_supply/") + s.name + "/";
    root.write(dir + "type", std::string(s.type) + "\n");
    if (s.online) root.write(dir + "online", std::string(s.online) + "\n");
    if (s.status) root.write(dir + "status", std::string(s.status) + "\n");
    if (s.capacity) root.write(dir + "capacity", std::string(s.capacity) + "\n");
    if (s.scope) root.write(dir + "scope", std::string(s.scope) + "\n");
}

TEST(PowerSupply, ReadsBatteryAndMainsFromSysfs) {
    struct Case {
        std::vector<Supply> supplies;
        bool on_battery;
        // -1 when no system battery gives a figure.
        float percent;
        const char* why;
    };
    // Being on battery takes a discharging battery and no external supply online. With BAT0
    // discharging at 40 and the USB supply online the answer is therefore false, though the 40 is
    // still reported. A battery of scope Device counts for neither figure, and one without a
    // capacity file still counts as the source of power.
    const Case cases[] = {
        {{}, false, -1.0f, "no supplies at all: a desktop"},
        {{{"AC", "Mains", "1", nullptr, nullptr, nullptr}}, false, -1.0f, "mains only"},
        {{{"AC", "Mains", "0", nullptr, nullptr, nullptr}, {"BAT0", "Battery", nullptr, "Discharging", "57", nullptr}},
         true, 57.0f, "unplugged laptop"},
        {{{"AC", "Mains", "1", nullptr, nullptr, nullptr}, {"BAT0", "Battery", nullptr, "Charging", "80", nullptr}},
         false, 80.0f, "charging laptop"},
        {{{"ucsi-source-psy", "USB", "1", nullptr, nullptr, nullptr},
          {"BAT0", "Battery", nullptr, "Discharging", "40", nullptr}},
         false, 40.0f, "USB-C power online counts as external power"},
        {{{"BAT0", "Battery", nullptr, "Full", "100", nullptr}}, false, 100.0f, "full battery without mains entry"},
        {{{"hidpp_battery_0", "Battery", nullptr, "Discharging", "12", "Device"}}, false, -1.0f,
         "a wireless mouse's battery is not the system's"},
        {{{"BAT0", "Battery", nullptr, "Discharging", "33", nullptr}, {"BAT1", "Battery", nullptr, "Discharging", "90", nullptr}},
         true, 33.0f, "the first battery by name gives the percentage"},
        {{{"BAT0", "Battery", nullptr, "Discharging", nullptr, nullptr}}, true, -1.0f, "battery without capacity"},
    };
    for (const auto& c : cases) {
        FakeRoot root;
        // Made by hand so that the row without supplies meets an empty folder; the missing folder
        // has its own test.
        root.mkdir("/sys/class/power_supply");
        for (const auto& s : c.supplies) add_supply(root, s);
        auto reading = platform::read_power_supply(root.path());
        ASSERT_TRUE(reading) << c.why;
        EXPECT_EQ(reading->on_battery, c.on_battery) << c.why;
        EXPECT_EQ(reading->battery_percent, c.percent) << c.why;
    }
}

// A missing folder is an answer and not an error: it gives the same reading as a desktop with an
// empty folder.
TEST(PowerSupply, MissingFolderReadsAsMains) {
    FakeRoot root;
    auto reading = platform::read_power_supply(root.path());
    ASSERT_TRUE(reading);
    EXPECT_FALSE(reading->on_battery);
    EXPECT_EQ(reading->battery_percent, -1.0f);
}

TEST(CpuFreq, RatioIsTheMinimumOverCpusWithBothFigures) {
    FakeRoot root;
    EXPECT_FALSE(platform::cpu_freq_ratio(root.path())) << "no cpufreq (VM): unavailable";
    root.write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "4000000\n");
    root.write("/sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq", "4000000\n");
    root.write("/sys/devices/system/cpu/cpu1/cpufreq/cpuinfo_max_freq", "4000000\n");
    root.write("/sys/devices/system/cpu/cpu1/cpufreq/scaling_max_freq", "2800000\n");
    root.write("/sys/devices/system/cpu/cpu2/cpufreq/cpuinfo_max_freq", "0\n");  // skipped: no top frequency
    root.write("/sys/devices/system/cpu/cpu2/cpufreq/scaling_max_freq", "100\n");
    root.write("/sys/devices/system/cpu/cpu3/cpufreq/cpuinfo_max_freq", "4000000\n");
    root.write("/sys/devices/system/cpu/cpu3/cpufreq/scaling_max_freq", "0\n");  // skipped: no held frequency
    root.write("/sys/devices/system/cpu/cpu4/cpufreq/cpuinfo_max_freq", "4000000\n");
    root.write("/sys/devices/system/cpu/cpu4/cpufreq/scaling_max_freq", "");  // skipped: empty
    root.write("/sys/devices/system/cpu/cpufreq/policy0/cpuinfo_max_freq", "1\n");  // not a cpuN folder
    root.write("/sys/devices/system/cpu/cpufreq/policy0/scaling_max_freq", "0\n");
    // cpu0 gives 4000000 / 4000000 = 1 and cpu1 gives 2800000 / 4000000 = 0.7, so the minimum is
    // 0.7. If cpu3 or policy0 were counted, their held frequency of 0 would pull the result down
    // to 0.
    auto ratio = platform::cpu_freq_ratio(root.path());
    ASSERT_TRUE(ratio);
    EXPECT_DOUBLE_EQ(*ratio, 0.7);
}

TEST(MemInfo, LoadPercentAndPressureHint) {
    FakeRoot root;
    EXPECT_FALSE(platform::read_meminfo(root.path())) << "unreadable file is an error";
    root.write("/proc/meminfo", "MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    1600000 kB\n");
    auto info = platform::read_meminfo(root.path());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->total_bytes, 16000000ull * 1024);
    EXPECT_EQ(info->available_bytes, 1600000ull * 1024);
    // (16000000 − 1600000) / 16000000 is 90 %. MemFree is passed over when MemAvailable is there;
    // its 100 kB would give a load above 99.
    EXPECT_EQ(platform::memory_load_percent(*info), 90u);

    root.write("/proc/meminfo", "MemTotal: 1000 kB\nMemFree: 300 kB\n");
    info = platform::read_meminfo(root.path());
    ASSERT_TRUE(info);
    EXPECT_EQ(platform::memory_load_percent(*info), 70u) << "old kernels without MemAvailable";
    root.write("/proc/meminfo", "MemFree: 300 kB\n");
    EXPECT_FALSE(platform::read_meminfo(root.path())) << "no MemTotal";
    // A default record has no total to divide by and reads as no load.
    EXPECT_EQ(platform::memory_load_percent({}), 0u);

    EXPECT_FALSE(platform::read_memory_pressure_avg10(root.path()));
    root.write("/proc/pressure/memory",
               "some avg10=12.50 avg60=3.00 avg300=1.00 total=123\nfull avg10=1.00 avg60=0.00 avg300=0.00 total=1\n");
    // The figure is avg10 of the `some` line, 12.50, and not the 1.00 of the `full` line.
    auto psi = platform::read_memory_pressure_avg10(root.path());
    ASSERT_TRUE(psi);
    EXPECT_DOUBLE_EQ(*psi, 12.5);
}

TEST(MemInfo, ResidentBytesFromStatm) {
    FakeRoot root;
    root.write("/proc/self/statm", "765 416 388 5 0 123 0\n");
    // The second field of statm counts resident pages, not bytes. With pages of 4096 bytes, 416 of
    // them make 1703936 bytes.
    EXPECT_EQ(platform::read_resident_bytes(root.path()), 416ull * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)));
    // The second argument picks the process folder below /proc, and this root has only `self`.
    EXPECT_FALSE(platform::read_resident_bytes(root.path(), "12345"));
    auto real = platform::read_resident_bytes();
    ASSERT_TRUE(real);
    EXPECT_GT(*real, 0u);
}

// The counters in /proc/stat grow from boot on, so the sampler keeps those of the last refresh and
// works out usage from the difference. The order of the refresh calls and file writes below is
// therefore part of the test.
TEST(CpuLoad, UsageIsMeasuredBetweenRefreshes) {
    FakeRoot root;
    platform::CpuLoadSampler sampler(root.path());
    EXPECT_TRUE(sampler.refresh().empty()) << "no /proc/stat";
    // user nice system idle iowait irq softirq steal
    root.write("/proc/stat",
               "cpu  200 0 0 200 0 0 0 0\ncpu0 100 0 0 100 0 0 0 0 0 0\ncpu1 100 0 0 100 0 0 0 0 0 0\nintr 1 2 3\n");
    auto first = sampler.refresh();
    // The summary line `cpu` and the `intr` line are not processors, which leaves cpu0 and cpu1.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], 0.0f) << "the first refresh has no interval";
    root.write("/proc/stat",
               "cpu  0 0 0 0 0 0 0 0\ncpu0 175 0 0 125 0 0 0 0 0 0\ncpu1 100 0 10 240 50 0 0 0 0 0\n");
    // For cpu0 the busy time grew by 75 and the idle time by 25, so 75 of 100 ticks is 75 %. For
    // cpu1 system grew by 10, idle by 140 and iowait by 50, so 10 of 200 ticks is 5 %; with iowait
    // counted as busy it would be 30 %.
    auto second = sampler.refresh();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_FLOAT_EQ(second[0], 75.0f);
    EXPECT_FLOAT_EQ(second[1], 5.0f) << "iowait counts as idle";
    root.write("/proc/stat", "cpu0 175 0 0 125 0 0 0 0 0 0\n");
    EXPECT_EQ(sampler.refresh(), std::vector<float>{0.0f}) << "a changed processor list starts over";

    EXPECT_TRUE(platform::process_cpu_time_us());
}

TEST(DiskKind, BlockDeviceKindsFromSysfs) {
    FakeRoot root;
    // A null flag leaves its file out, so a device can lack the figure altogether instead of
    // holding 0.
    auto disk = [&](const std::string& dev_path, const char* rotational, const char* removable) {
        root.mkdir("/sys" + dev_path);
        if (rotational) root.write("/sys" + dev_path + "/queue/rotational", std::string(rotational) + "\n");
        if (removable) root.write("/sys" + dev_path + "/removable", std::string(removable) + "\n");
    };
    // A partition folder lies inside the folder of its disk and here has no queue folder of its
    // own, so its kind can only come from the parent.
    auto part = [&](const std::string& dev_path) { root.write("/sys" + dev_path + "/partition", "1\n"); };
    // sysfs lists block devices by major:minor as links into the device tree. The two steps up
    // lead from /sys/dev/block to /sys, so the link stays inside the fake root.
    auto dev = [&](const char* id, const std::string& dev_path) {
        root.link(std::string("/sys/dev/block/") + id, "../.." + dev_path);
    };
    const std::string pci = "/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block";
    disk(pci + "/sda", "1", "0");
    part(pci + "/sda/sda1");
    disk("/devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1", "0", "0");
    part("/devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1/nvme0n1p2");
    disk(pci + "/sdb", "0", "0");
    // Both flags are the same as those of sdb, an SSD; what sets this disk apart is the USB bus in
    // its path.
    disk("/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdc", "0", "0");
    // Not rotational, yet not an SSD either: the removable flag decides first.
    disk("/devices/platform/mmc0/mmc_host/mmc0/mmc0:0001/block/mmcblk0", "0", "1");
    disk("/devices/virtual/block/dm-0", nullptr, "0");
    dev("8:0", pci + "/sda");
    dev("8:1", pci + "/sda/sda1");
    dev("259:0", "/devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1");
    dev("259:2", "/devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1/nvme0n1p2");
    dev("8:16", pci + "/sdb");
    dev("8:32", "/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdc");
    dev("179:0", "/devices/platform/mmc0/mmc_host/mmc0/mmc0:0001/block/mmcblk0");
    dev("253:0", "/devices/virtual/block/dm-0");

    using K = platform::DiskKind;
    struct Case { unsigned major, minor; std::optional<K> kind; const char* why; };
    // The last row has no link under /sys/dev/block at all, while dm-0 has one but no rotational
    // file.
    const Case cases[] = {
        {8, 0, K::Hdd, "rotational disk"},
        {8, 1, K::Hdd, "partition judged by its disk"},
        {259, 0, K::Nvme, "NVMe namespace"},
        {259, 2, K::Nvme, "NVMe partition"},
        {8, 16, K::Ssd, "SATA SSD"},
        {8, 32, K::Removable, "USB disk that calls itself fixed"},
        {179, 0, K::Removable, "removable flag"},
        {253, 0, std::nullopt, "nothing to tell by: an error the caller turns into Unknown"},
        {0, 42, std::nullopt, "anonymous device (overlay, btrfs subvolume)"},
    };
    for (const auto& c : cases) {
        auto kind = platform::disk_kind_of_device(makedev(c.major, c.minor), root.path());
        // The error text is read only where a kind was expected, since a result that holds a value
        // has no error to show.
        if (c.kind) {
            ASSERT_TRUE(kind) << c.why << ": " << kind.error().message;
            EXPECT_EQ(*kind, *c.kind) << c.why;
        } else {
            EXPECT_FALSE(kind) << c.why;
        }
    }
    EXPECT_FALSE(platform::disk_kind_of_path(root.at("/no/such/file"), root.path()));
    EXPECT_EQ(platform::disk_kind_name(K::Nvme), "Nvme");
    EXPECT_EQ(platform::disk_kind_name(K::Unknown), "Unknown");
}

// Linux keeps nice value, scheduling policy and I/O priority for each thread, so the checks ask by
// thread id and not by process id. The call runs in a thread of its own because an ordinary
// process may not be able to raise its priority again, and the tests that follow would then run at
// the lowered one.
TEST(ThreadPriority, LowersOnlyTheCallingThread) {
    const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    int nice_in_thread = 0;
    long ioprio_in_thread = 0;
    int policy_in_thread = -1;
    bool ok = false;
    std::thread([&] {
        ok = platform::lower_current_thread_priority().has_value();
        const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
        nice_in_thread = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        ioprio_in_thread = syscall(SYS_ioprio_get, 1, tid);
        // The results are only stored here and compared after the join, which also makes them
        // visible to the calling thread without a lock.
        policy_in_thread = sched_getscheduler(tid);
    }).join();
    ASSERT_TRUE(ok);
    EXPECT_EQ(nice_in_thread, 19);
    // The bits below the shift hold the level within the class; dropping them leaves the class.
    EXPECT_EQ(ioprio_in_thread >> 13, 3) << "idle I/O class";
    EXPECT_EQ(policy_in_thread, SCHED_IDLE) << "preempted at once by a waking request";
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER) << "caller's policy untouched";
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))), before) << "caller untouched";
}

}  // namespace
