// bridge_ipc: the state bridge's commands besides the settings: the getters of the nine watched
// states (get_index_state, get_power_state, ...; a copy of the current value, never an error;
// the close prompt has none: the UI follows its events), the source-folder status
// (update_source_status, sync_get_sources) and get_photo_display_size.
#pragma once

#include "app/ipc/ipc_dispatcher.hpp"

namespace qm::app {

void register_bridge_commands(Dispatcher& dispatcher);

}  // namespace qm::app
