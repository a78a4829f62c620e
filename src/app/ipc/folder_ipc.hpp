// folder_ipc: the folder browser's commands. get_subdirs lists a folder's
// sub-folders; get_folder_roots gives the browser's starting places (home, the user's mount
// points). The folder dialog of a browser on --serve, where no native dialog exists, is built
// on them, and so is the exclusion panel. A folder is listed only inside the asset scope or
// one of the roots (service/library/folders/folder_listing); both run on the blocking executor.
#pragma once

#include "app/ipc/ipc_dispatcher.hpp"

namespace qm::app {

void register_folder_commands(Dispatcher& dispatcher);

}  // namespace qm::app
