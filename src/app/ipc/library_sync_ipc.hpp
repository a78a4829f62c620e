// library_sync_ipc: the commands through which the UI reads and writes its own organisation
// of the library whole: sync_get/sync_set of tags, favourites, rotations and albums, and
// sync_get_classification_tags (the names automatic tagging wrote).
// A setter reads `data` as its record (a bad payload is answered before anything else),
// replaces the set in one transaction and then emits bridge:sync-changed:<set> with the
// record read (albums: the `data` value exactly as sent), answering null. Every command
// answers "relational_db 未初始化" while the library database is not open; none waits for it.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/ipc/ipc_dispatcher.hpp"
#include "db/sql/library_database.hpp"

namespace qm::app {

using LibraryDbSource = std::function<db::LibraryDatabase*()>;  // null while the database is not open
using SyncEventSink = std::function<void(std::string_view name, const nlohmann::json& payload)>;

// Defaults: the shared read_db and the UI event stream (core/ui_events).
void register_library_sync_commands(Dispatcher& dispatcher, LibraryDbSource db = {}, SyncEventSink emit = {});

}  // namespace qm::app
