// backup_ipc: the IPC adapters of backup files. write_backup_to_file writes only to a path a
// native dialog returned in this run, ending in ".json"; write_backup_to_dir writes its fixed
// file name into any existing folder (automatic backups choose no file). Start-up registers once.
#pragma once

#include "app/ipc/ipc_dispatcher.hpp"

namespace qm::app {

void register_backup_commands(Dispatcher& dispatcher);

}  // namespace qm::app
