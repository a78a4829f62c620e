// watch_catalogue: the ten process-wide watches of live state, each built on first use (by a
// writer, a getter command or start-up registration, whichever comes first) and kept for the
// whole run. Every watch throttles to 100 ms except the close prompt, which sends every change
// at once. PowerState, MemoryPressureState and SystemLoad are published by core's watchers and
// the governor through their own value cells; these watches forward them.
#pragma once

#include "bridge/event_sink.hpp"
#include "bridge/watch.hpp"
#include "records/watch_states.hpp"

namespace qm::bridge {

inline constexpr std::uint64_t kWatchThrottleMs = 100;

Watch<IndexState>& index_state_watch();
Watch<BackfillState>& backfill_state_watch();
Watch<OcrBackfillState>& ocr_backfill_state_watch();
Watch<ThumbnailGenState>& thumbnail_gen_state_watch();
Watch<ModelState>& model_state_watch();
Watch<SystemLoad>& system_load_watch();
Watch<PowerState>& power_state_watch();
Watch<MemoryPressureState>& memory_pressure_watch();
Watch<AutoCategorizeState>& auto_categorize_state_watch();
Watch<ClosePromptState>& close_prompt_watch();

// Gives the sink to all ten, in start-up's order (ModelState, SystemLoad, IndexState,
// ThumbnailGenState, BackfillState, OcrBackfillState, ClosePromptState, AutoCategorizeState,
// PowerState, MemoryPressureState).
void attach_watches(const EventSink& sink);

}  // namespace qm::bridge
