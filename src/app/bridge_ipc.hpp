// bridge_ipc: the getter commands of the nine watched states (get_index_state, get_power_state,
// ...), each answering a copy of the current value and never failing. The close prompt has no
// getter: the UI follows its events only.
#pragma once

#include "app/ipc_dispatcher.hpp"

namespace qm::app {

void register_bridge_commands(Dispatcher& dispatcher);

}  // namespace qm::app
