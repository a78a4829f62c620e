// settings: what the settings, AI-configuration and close-behaviour commands read and write.
// config.json is written only through core/config's writers (one lock, a file that does not
// read is never replaced, api_key protected at rest); the close behaviour through the
// "behavior" store. Getters never fail: a missing, blank or unreadable source gives defaults.
#pragma once

#include "bridge/stores.hpp"
#include "platform/error.hpp"
#include "records/app_config_record.hpp"
#include "records/bridge_store_records.hpp"
#include "records/json_writer.hpp"

namespace qm::bridge {

// The settings view of config.json; the empty view when it cannot be read.
UiSettings ui_settings();

// Puts every top-level key of `data` (an object) into the settings object, replacing a key's
// value whole, and saves it; sends "bridge:sync-changed:settings" with the saved object (api_key
// in its protected form). Keys the settings record does not know are kept, from the file and
// from `data` (the page keeps its own view settings there) while they stay small: at most 64
// of them, a name of at most 64 bytes and a value of at most 4 KiB as JSON. A known key of the
// wrong type, a changed value core/setting_checks refuses (a new source folder that is not a
// plain absolute path, a theme of a megabyte, a backend or model address set_ml_config would not
// take), or an unknown key past those bounds is refused (invalid_argument, naming it) with
// nothing written, and so is a config.json that exists but does not read.
Result<void> merge_settings(const json::Value& data);

// The `ai` entry (api_key in the clear: it only travels over the token-guarded loopback);
// the empty AiConfig when config.json cannot be read.
AiConfig ai_config();

// Replaces the `ai` entry when `data` is an AiConfig object (missing keys empty or absent);
// any other `data` leaves it as it was. Saves the whole record.
Result<void> set_ai_config(const json::Value& data);

// The close behaviour; (true, true, false) when behavior.json is missing or does not read.
CloseBehavior close_behavior();

// Applies the boolean members of `data` (choosing minimize_on_close without naming
// close_action_prompted marks the prompt answered) and saves; answers the saved record or the
// save's error.
Result<CloseBehavior> set_close_behavior(const json::Value& data, SyncStore& store = behavior_store());

}  // namespace qm::bridge
