// settings_ipc: the settings commands. sync_get_settings / sync_set_settings (the settings view
// and whole-key merges into config.json), sync_get_ai_config / sync_set_ai_config,
// sync_get_behavior / sync_set_behavior (the close behaviour; the tray icon follows
// show_tray_icon at once), and the machine-learning settings get_ml_config, set_ml_config,
// set_embed_batch and reset_ep_cache. A config.json that exists but does not read is never
// overwritten: the changing commands answer its error instead.
#pragma once

#include <string_view>

#include "app/ipc/ipc_dispatcher.hpp"

namespace qm::app {

void register_settings_commands(Dispatcher& dispatcher);

}  // namespace qm::app
