// stores: the four process-wide synced stores, each built on first use.
//   "settings"      config.json in the data folder, written through core/config (one lock, api_key
//                   protected, a file that does not read is never replaced); read as UiSettings
//   "behavior"      bridge/behavior.json: the CloseBehavior record
//   "window-state"  bridge/window-state.json: SavedWindowState; never given the event sink
//   "page-memory"   bridge/page-memory.json: PageMemory, the web page's remembered keys; never
//                   given the event sink (each page reads it once, at its load)
#pragma once

#include <optional>

#include "bridge/event_sink.hpp"
#include "bridge/sync_store.hpp"
#include "records/bridge_store_records.hpp"
#include "records/feedback_records.hpp"

namespace qm::bridge {

SyncStore& settings_store();
SyncStore& behavior_store();
SyncStore& window_state_store();
SyncStore& page_memory_store();

// What closing the window does while behavior.json is missing or does not read.
inline constexpr CloseBehavior kDefaultCloseBehavior{true, true, false};
CloseBehavior close_behavior_or_defaults(const SyncStore& store = behavior_store());

// The sink for "settings" and "behavior" (start-up registration).
void attach_stores(const EventSink& sink);

}  // namespace qm::bridge
