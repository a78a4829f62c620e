// mem_watch: reacts to the system running low on memory by shrinking the preview cache's
// limit (1 GiB -> 400 MiB, with a trim) and flagging pressure to the UI; restores the limit
// (without trimming) once the memory load is back at 84 % or less.
// Linux: /proc/meminfo is polled each second; the low-memory signal is a load of 90 % or
// more, or a PSI "some avg10" of at least 10 % as an early hint. A signal is confirmed by a
// second reading 3 s later; while low, the load is read every 10 s.
// The MemoryPressureState value is `memory_pressure_value()` (the bridge subscribes to it);
// the preview trim is whatever the thumbnail subsystem installs with set_preview_trim_trigger.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/published_value.hpp"
#include "records/watch_states.hpp"

namespace qm::core {

using qm::MemoryPressureState;  // level "low" or "normal"

inline constexpr std::uint64_t kPreviewWaterlineNormal = 1'073'741'824;  // 1 GiB
inline constexpr std::uint64_t kPreviewWaterlineLow = 419'430'400;       // 400 MiB

// Applies each transition once: waterline, trim request, log line, published level.
class MemoryPressure {
public:
    MemoryPressure(PublishedValue<MemoryPressureState>& out, std::atomic<std::uint64_t>& waterline,
                   std::function<void()> trim);
    void set(bool low);
    bool low() const { return low_.load(); }

private:
    PublishedValue<MemoryPressureState>& out_;
    std::atomic<std::uint64_t>& waterline_;
    std::function<void()> trim_;
    std::atomic<bool> low_{false};
};

class MemWatch {
public:
    MemWatch(std::filesystem::path root, MemoryPressure& pressure);
    // One step; the wait before the next, or nullopt when the watch gives up (fail-open).
    std::optional<std::chrono::milliseconds> step();

private:
    enum class Mode { watching, confirming, low };
    std::filesystem::path root_;
    MemoryPressure& pressure_;
    Mode mode_ = Mode::watching;
    bool ever_read_ = false;
};

// Process-wide state.
PublishedValue<MemoryPressureState>& memory_pressure_value();
std::atomic<std::uint64_t>& preview_waterline();
void set_preview_trim_trigger(std::function<void()> trigger);
void start_mem_watch();  // the "mem-watch" thread; later calls do nothing

}  // namespace qm::core
