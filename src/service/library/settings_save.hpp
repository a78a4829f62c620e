// settings_save: the settings view's save (sync_set_settings). A source folder that leaves
// `image_dirs` is noted for removal (removal_journal) before config.json changes, so that a kill
// before its photos are out (the folder settings save the list first, then remove the folder's
// photos) ends in the whole removal at the next start; a folder that comes back leaves the note.
// A save that fails takes back what it noted. Blocks briefly on the database and the file.
#pragma once

#include "db/sql/library_database.hpp"
#include "platform/error.hpp"
#include "records/json_writer.hpp"

namespace qm::service {

// As bridge::merge_settings; `db` null (not open yet): the removal is not noted.
Result<void> save_ui_settings(const json::Value& data, db::LibraryDatabase* db);
// Over the process's library database.
Result<void> save_ui_settings(const json::Value& data);

}  // namespace qm::service
