/*
 * Steps a small state machine over the machine's memory load and, on a confirmed shortage, lowers
 * the preview waterline, requests a trim and publishes the new state. One class decides when the
 * state changes and how long to wait before the next step; the other carries the change out once
 * per transition. The thread only alternates between stepping and sleeping, and ends when a step
 * returns no wait.
 */
#include "core/governor/mem_watch.hpp"

#include <pthread.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "core/log/logger.hpp"
#include "platform/meminfo.hpp"

namespace qm::core {
namespace {

constexpr std::string_view kLog = "quillmere_lib::core::mem_watch";
constexpr unsigned kLowLoad = 90;
// Lower than the entry limit, so a load moving between 85 and 95 stays in the low state instead of
// switching back and forth.
constexpr unsigned kRecoveredLoad = 84;
constexpr double kPressureHint = 10.0;
using std::chrono::milliseconds;

std::mutex g_trim_mutex;
std::function<void()> g_trim_trigger;

void trigger_preview_trim() {
    std::function<void()> trigger;
    {
        std::lock_guard lock(g_trim_mutex);
        // Copied under the lock but called after it is released, so a trigger may register a new
        // one without deadlock and a slow trim does not hold up registration.
        trigger = g_trim_trigger;
    }
    if (trigger) trigger();
}

}  // namespace

MemoryPressure::MemoryPressure(PublishedValue<MemoryPressureState>& out, std::atomic<std::uint64_t>& waterline,
                               std::function<void()> trim)
    : out_(out), waterline_(waterline), trim_(std::move(trim)) {}

void MemoryPressure::set(bool low) {
    if (low) {
        // The exchange records the new state and tells whether it differs from the old one, so a
        // repeated call has no effect.
        if (low_.exchange(true)) return;
        // Lowered before the trim is requested, so a trim that reads the waterline finds the new
        // value.
        waterline_.store(kPreviewWaterlineLow);
        if (trim_) trim_();
        log::info(kLog, "[MemWatch] low-memory → preview waterline 1GiB→{}MB, trim requested", 400);
        out_.set(MemoryPressureState{"low"});
    } else {
        if (!low_.exchange(false)) return;
        waterline_.store(kPreviewWaterlineNormal);
        log::info(kLog, "[MemWatch] memory recovered → preview waterline restored (增量生效，不主动清)");
        out_.set(MemoryPressureState{"normal"});
    }
}

MemWatch::MemWatch(std::filesystem::path root, MemoryPressure& pressure)
    : root_(std::move(root)), pressure_(pressure) {}

std::optional<milliseconds> MemWatch::step() {
    const auto info = platform::read_meminfo(root_);
    // Only a failure before the first good read ends the watch. Later ones leave the load empty:
    // watching can still go by the pressure figure, confirming is abandoned, and low is kept.
    if (!info && !ever_read_) {
        log::warn(kLog, "[MemWatch] {}, watcher exits (fail-open)", info.error().message);
        return std::nullopt;
    }
    if (info) ever_read_ = true;
    const std::optional<unsigned> load =
        info ? std::optional<unsigned>(platform::memory_load_percent(*info)) : std::nullopt;

    switch (mode_) {
        case Mode::watching: {
            const auto psi = platform::read_memory_pressure_avg10(root_);
            // Either sign starts the 3 s check, but only the load can confirm it. A pressure of 12
            // at load 70 leads to confirming and then back to watching, because 70 is below 90.
            const bool signal = (load && *load >= kLowLoad) || (psi && *psi >= kPressureHint);
            if (!signal) return milliseconds(1000);
            mode_ = Mode::confirming;
            return milliseconds(3000);
        }
        case Mode::confirming:
            if (!load) {
                mode_ = Mode::watching;
                return milliseconds(1000);
            }
            if (*load < kLowLoad) {
                log::info(kLog, "[MemWatch] transient spike (load={}), ignored", *load);
                mode_ = Mode::watching;
                return milliseconds(1000);
            }
            pressure_.set(true);
            mode_ = Mode::low;
            return milliseconds(10000);
        case Mode::low:
            if (load && *load <= kRecoveredLoad) {
                pressure_.set(false);
                mode_ = Mode::watching;
                return milliseconds(1000);
            }
            return milliseconds(10000);
    }
    return milliseconds(1000);
}

PublishedValue<MemoryPressureState>& memory_pressure_value() {
    static PublishedValue<MemoryPressureState> value;
    return value;
}

std::atomic<std::uint64_t>& preview_waterline() {
    static std::atomic<std::uint64_t> waterline{kPreviewWaterlineNormal};
    return waterline;
}

void set_preview_trim_trigger(std::function<void()> trigger) {
    std::lock_guard lock(g_trim_mutex);
    g_trim_trigger = std::move(trigger);
}

namespace {

MemoryPressure& process_memory_pressure() {
    // Passes the forwarding function and not the registered trigger itself, so a trigger set or
    // replaced after this construction is still found.
    static MemoryPressure pressure(memory_pressure_value(), preview_waterline(), &trigger_preview_trim);
    return pressure;
}

}  // namespace

void start_mem_watch() {
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            std::thread([] {
                pthread_setname_np(pthread_self(), "mem-watch");
                MemWatch watch("/", process_memory_pressure());
                while (auto wait = watch.step()) std::this_thread::sleep_for(*wait);
            }).detach();
        } catch (const std::system_error& e) {
            log::error(kLog, "[MemWatch] failed to spawn thread: {}", e.what());
        }
    });
}

}  // namespace qm::core
