// library_ipc: the library-management commands: source-folder suggestions, excluded
// sub-folders, clearing the index (whole or per folder) and its repeated rows (dedup_photos, on
// the handler thread), deleting photos to the Trash and opening it, purging photos whose files are gone, rotating a photo, and a photo file's size,
// times and opening in the desktop's programs. Path-taking commands pass the asset scope's check
// to the service, which applies it first; openings go through the shell's opener (the
// application handle). Everything but the suggestions runs on the blocking executor.
#pragma once

#include "app/ipc/ipc_dispatcher.hpp"

namespace qm::app {

void register_library_commands(Dispatcher& dispatcher);

}  // namespace qm::app
