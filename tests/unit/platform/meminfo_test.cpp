/*
 * Feeds the /proc/meminfo reader a series of texts through a fake root folder and checks the load
 * percentage worked out from each. A reading fails only for want of a usable total; a missing or
 * oversized free figure still gives a load.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/fake_root.hpp"
#include "platform/meminfo.hpp"

namespace {

using qm::test::FakeRoot;
namespace platform = qm::platform;

// What /proc/meminfo may hold on odd kernels and containers, and the memory load the watch sees.
TEST(MemInfo, LoadFromWhateverFiguresTheFileHolds) {
    struct Case {
        const char* text;
        std::optional<unsigned> load;  // nullopt: the reading fails
        const char* why;
    };
    // The load is the part of the total that is not available: 600000 of 1000000 kB available
    // gives 40. In the second row MemFree, Buffers and Cached add up to 650000, which gives 35,
    // and SwapCached is left out. 18014398509481985 is 2^54 + 1, so multiplied by 1024 it would
    // wrap to 1024 bytes in 64 bits.
    const Case cases[] = {
        {"MemTotal: 1000000 kB\nMemFree: 50000 kB\nMemAvailable: 600000 kB\n", 40, "the usual figures"},
        {"MemTotal: 1000000 kB\nMemFree: 50000 kB\nBuffers: 100000 kB\nCached: 500000 kB\nSwapCached: 999999 kB\n", 35,
         "no MemAvailable (kernels before 3.14): the page cache is given back on demand"},
        {"MemTotal: 1000000 kB\nMemFree: 50000 kB\n", 95, "no MemAvailable, no cache figures: free alone"},
        {"MemTotal: 1000000 kB\n", 0, "no figure of free memory: nothing known to be in use"},
        {"MemTotal: 1000000 kB\nMemFree: 18014398509481985 kB\n", 0, "a free figure beyond 2^64 bytes is no figure"},
        {"MemTotal: 18014398509481985 kB\nMemAvailable: 1 kB\n", std::nullopt,
         "a total beyond 2^64 bytes does not wrap to a small one"},
    };
    for (const auto& c : cases) {
        FakeRoot root;
        root.write("/proc/meminfo", c.text);
        const auto info = platform::read_meminfo(root.path());
        if (!c.load) {
            EXPECT_FALSE(info) << c.why;
            continue;
        }
        ASSERT_TRUE(info) << c.why;
        EXPECT_EQ(platform::memory_load_percent(*info), *c.load) << c.why;
        EXPECT_LE(info->available_bytes, info->total_bytes) << c.why;
    }
}

}  // namespace
