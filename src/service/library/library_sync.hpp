// library_sync: the UI's own organisation of the library, read and replaced whole: tags by
// photo (and the names automatic tagging wrote), favourites, rotations and albums.
// A save first forwards the paths that a move of this run left (photo_moves), then replaces its
// set in one transaction, and answers the record as stored, for the listeners. Every function
// answers "relational_db 未初始化" while the database is not open (null); none waits for it.
#pragma once

#include <string>
#include <vector>

#include "db/sql/library_database.hpp"
#include "platform/error.hpp"
#include "records/bridge_store_records.hpp"

namespace qm::service {

Result<TagsData> synced_tags(db::LibraryDatabase* db);
// `accepted`: the AI tags among `tags` that the UI kept from a tagging run, stored as automatic.
Result<TagsData> save_synced_tags(db::LibraryDatabase* db, TagsData tags, TagsData accepted = {});
// The names automatic tagging wrote, each once.
Result<std::vector<std::string>> automatic_tag_names(db::LibraryDatabase* db);

Result<FavoritesData> synced_favorites(db::LibraryDatabase* db);
Result<FavoritesData> save_synced_favorites(db::LibraryDatabase* db, FavoritesData favorites);

Result<RotationsData> synced_rotations(db::LibraryDatabase* db);
Result<RotationsData> save_synced_rotations(db::LibraryDatabase* db, RotationsData rotations);

Result<AlbumsData> synced_albums(db::LibraryDatabase* db);
Result<AlbumsData> save_synced_albums(db::LibraryDatabase* db, AlbumsData albums);

}  // namespace qm::service
