// album_ipc: the IPC adapters of albums: the smart-album commands (get_smart_albums,
// create_smart_album, delete_smart_album, get_smart_album_photos, preview_smart_album) and the
// album file commands (export_album_zip, import_album_zip, save_album_export, load_album_import).
// File commands take only absolute paths a native dialog returned in this run, with the expected
// extension; an export reads only photos inside the asset scope. Registration adds the data
// folder's imported_albums to the scope, so imported images display. Start-up registers once.
#pragma once

#include "app/ipc/ipc_dispatcher.hpp"

namespace qm::app {

void register_album_commands(Dispatcher& dispatcher);

// The dialog-returned file behind `path` when its extension (lower-cased) is one of `extensions`.
Result<std::filesystem::path> dialog_file_with_extension(const std::string& path,
                                                         std::initializer_list<std::string_view> extensions);

}  // namespace qm::app
