/*
 * Samples the power supply and the CPU frequency ratio on a detached thread and publishes a new
 * PowerState only when it differs from the last one. start_power_watch() starts the thread, which
 * owns the sampler, so the sample counters need no lock of their own. Callers of power_state()
 * read the same process-wide value the thread writes.
 */
#include "core/governor/power_watch.hpp"

#include <pthread.h>

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/env_switches.hpp"
#include "core/log/logger.hpp"
#include "platform/cpu_freq.hpp"
#include "platform/power_supply.hpp"

namespace qm::core {
namespace {

constexpr std::string_view kLog = "quillmere_lib::core::power_watch";
constexpr std::chrono::seconds kSamplePeriod{20};
// A test that unplugs its fake tree should not wait 20 s for the watch to notice.
constexpr std::chrono::seconds kTestSamplePeriod{1};

}  // namespace

PowerWatch::PowerWatch(std::filesystem::path root, PublishedValue<PowerState>& out)
    : root_(std::move(root)), out_(out) {}

void PowerWatch::sample() {
    // Starts from the last state, so a supply that cannot be read keeps the earlier battery
    // fields.
    PowerState next = previous_;
    if (auto supply = platform::read_power_supply(root_)) {
        next.on_battery = supply->on_battery;
        next.battery_percent = supply->battery_percent;
    }
    const auto ratio = platform::cpu_freq_ratio(root_);
    // A ratio of exactly 0.75 is normal. Each branch resets the other's counter, so only unbroken
    // runs count: while throttled, 0.80, 0.70, 0.80 leaves the flag set, and a further 0.80 clears
    // it.
    if (ratio && *ratio < 0.75) {
        ++low_count_;
        normal_count_ = 0;
        // A low sample never clears the flag: only two normal samples in a row do.
        next.thermal_throttled = previous_.thermal_throttled || low_count_ >= 2;
    } else {
        ++normal_count_;
        low_count_ = 0;
        next.thermal_throttled = previous_.thermal_throttled && normal_count_ < 2;
    }
    // The counters are already updated here, so a run goes on through samples that publish
    // nothing.
    if (next == previous_) return;

    out_.set(next);
    if (next.on_battery != previous_.on_battery) {
        if (next.on_battery) {
            log::info(kLog, "[PowerWatch] on-battery → backfill paused");
        } else {
            log::info(kLog, "[PowerWatch] AC restored → backfill resumes (governor 阶梯恢复)");
        }
    }
    if (next.thermal_throttled != previous_.thermal_throttled) {
        log::info(kLog, "[PowerWatch] thermal throttle = {} (cpu freq ratio {:.2f})", next.thermal_throttled,
                  ratio.value_or(-1.0));
    }
    // Must come after the comparisons above, which need the old state to tell what changed.
    previous_ = next;
}

PublishedValue<PowerState>& power_state_value() {
    static PublishedValue<PowerState> value;
    return value;
}

PowerState power_state() { return power_state_value().get(); }

void start_power_watch() {
    static std::once_flag once;
    std::call_once(once, [] {
        const auto& test_root = test_power_root();
        const std::filesystem::path root = test_root.value_or("/");
        const auto period = test_root ? kTestSamplePeriod : kSamplePeriod;
        if (test_root) {
            log::info(kLog, "[PowerWatch] QUILLMERE_TEST_POWER_ROOT set: {} (sampled every {} s)", root.string(),
                      period.count());
        }
        // Caught inside the call_once body, so the flag still counts as done and a failed start is
        // not tried again.
        try {
            // Captures copies because the thread outlives this function's locals.
            std::thread([root, period] {
                pthread_setname_np(pthread_self(), "power-watch");
                PowerWatch watch(root, power_state_value());
                for (;;) {
                    watch.sample();
                    std::this_thread::sleep_for(period);
                }
            }).detach();
        } catch (const std::system_error& e) {
            log::error(kLog, "[PowerWatch] failed to spawn thread: {}", e.what());
        }
    });
}

}  // namespace qm::core
