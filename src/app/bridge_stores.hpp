// bridge_stores: the two synced stores the application core reads before the state
// bridge is up ("behavior" and "window-state", files in the data folder's bridge
// folder) and the close-prompt watch. Saving writes pretty JSON through a temp file
// renamed over the store's file; a saved "behavior" emits bridge:sync-changed:behavior
// once change events are enabled (register_bridges).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "records/bridge_store_records.hpp"
#include "records/feedback_records.hpp"

namespace qm::app {

namespace fs = std::filesystem;

// The records and their file forms are the record layer's; the defaults of a missing
// or unreadable "behavior" store are close_behavior_or_defaults's.
using CloseBehavior = BehaviorState;

fs::path bridge_dir();  // data folder / "bridge"

// No file: nullopt. Errors: "Read failed: {}", "Deserialize failed: {}".
Result<std::optional<CloseBehavior>> load_close_behavior(const fs::path& dir = bridge_dir());
Result<void> save_close_behavior(const CloseBehavior& b, const fs::path& dir = bridge_dir());
// The record, or (true, true, false) when it is absent or unreadable.
CloseBehavior close_behavior_or_defaults(const fs::path& dir = bridge_dir());

Result<std::optional<SavedWindowState>> load_window_state(const fs::path& dir = bridge_dir());
Result<void> save_window_state_record(const SavedWindowState& s, const fs::path& dir = bridge_dir());

void enable_behavior_change_events();

// ClosePromptState: raises request_id, publishes at once (no throttle) on
// bridge:watch:ClosePromptState. Answers the published request_id.
std::uint64_t publish_close_prompt(const std::optional<std::string>& task_description);

}  // namespace qm::app
