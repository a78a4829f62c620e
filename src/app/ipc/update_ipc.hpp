// update_ipc: the IPC adapters of the update check and the signed download and install.
#pragma once

#include "app/ipc/ipc_dispatcher.hpp"

namespace qm::app {

void register_update_commands(Dispatcher& dispatcher);

}  // namespace qm::app
