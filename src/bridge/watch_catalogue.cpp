/*
 * Builds each process-wide watch once, on the first call of its accessor, and hands the same
 * reference to later callers. Most states live in a cell the watch owns, while system load, power
 * and memory pressure wrap cells that core publishes into. attach_watches goes through the
 * accessors, so it also builds watches that nobody has used yet.
 */
#include "bridge/watch_catalogue.hpp"

#include "core/governor/governor.hpp"
#include "core/governor/mem_watch.hpp"
#include "core/governor/power_watch.hpp"

namespace qm::bridge {
namespace {

std::string event_name(std::string_view state) { return std::string(kWatchEventPrefix) + std::string(state); }

// Process-wide watches are never destroyed: detached trailing emits may still refer to them.
template <class T>
Watch<T>& owned(std::string_view state, std::uint64_t throttle_ms = kWatchThrottleMs) {
    // There is one static per T, so the name and throttle of the first call win; a second state of
    // the same type would get this same watch.
    static Watch<T>& w = *new Watch<T>(event_name(state), T{}, throttle_ms);
    return w;
}

}  // namespace

Watch<IndexState>& index_state_watch() { return owned<IndexState>("IndexState"); }
Watch<BackfillState>& backfill_state_watch() { return owned<BackfillState>("BackfillState"); }
Watch<OcrBackfillState>& ocr_backfill_state_watch() { return owned<OcrBackfillState>("OcrBackfillState"); }
Watch<ThumbnailGenState>& thumbnail_gen_state_watch() { return owned<ThumbnailGenState>("ThumbnailGenState"); }
Watch<ModelState>& model_state_watch() { return owned<ModelState>("ModelState"); }
Watch<AutoCategorizeState>& auto_categorize_state_watch() {
    return owned<AutoCategorizeState>("AutoCategorizeState");
}
Watch<ClosePromptState>& close_prompt_watch() { return owned<ClosePromptState>("ClosePromptState", 0); }

Watch<SystemLoad>& system_load_watch() {
    // The cell is passed by reference, so a value core publishes there reaches the watch through
    // its subscription, without a call to the watch's own set.
    static auto& w = *new Watch<SystemLoad>(event_name("SystemLoad"), core::system_load_state(), kWatchThrottleMs);
    return w;
}

Watch<PowerState>& power_state_watch() {
    static auto& w = *new Watch<PowerState>(event_name("PowerState"), core::power_state_value(), kWatchThrottleMs);
    return w;
}

Watch<MemoryPressureState>& memory_pressure_watch() {
    static auto& w = *new Watch<MemoryPressureState>(event_name("MemoryPressureState"), core::memory_pressure_value(),
                                                     kWatchThrottleMs);
    return w;
}

void attach_watches(const EventSink& sink) {
    model_state_watch().attach(sink);
    system_load_watch().attach(sink);
    index_state_watch().attach(sink);
    thumbnail_gen_state_watch().attach(sink);
    backfill_state_watch().attach(sink);
    ocr_backfill_state_watch().attach(sink);
    close_prompt_watch().attach(sink);
    auto_categorize_state_watch().attach(sink);
    power_state_watch().attach(sink);
    memory_pressure_watch().attach(sink);
}

}  // namespace qm::bridge
