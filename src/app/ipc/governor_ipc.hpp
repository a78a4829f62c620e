// governor_ipc: the IPC adapters of the governor's commands (get_governor_config,
// set_governor_config, report_user_activity, get_system_load, set_blurhash_paused).
// Start-up calls register_governor_commands once, before the first dispatch.
#pragma once

#include "app/ipc/ipc_dispatcher.hpp"

namespace qm::app {

void register_governor_commands(Dispatcher& dispatcher);

}  // namespace qm::app
