#include "service/library/library_sync.hpp"

#include <utility>

#include "db/album_rows.hpp"
#include "db/favourite_rows.hpp"
#include "db/rotation_rows.hpp"
#include "db/tag_rows.hpp"
#include "service/library/photo_moves.hpp"

namespace qm::service {
namespace {

Result<db::LibraryDatabase*> library_if_open(db::LibraryDatabase* db) {
    if (db == nullptr) return fail_text("relational_db 未初始化");
    return db;
}

}  // namespace

Result<TagsData> synced_tags(db::LibraryDatabase* db) {
    auto open = library_if_open(db);
    if (!open) return std::unexpected(open.error());
    auto rows = db::get_tag_rows(**open);
    if (!rows) return std::unexpected(rows.error());
    return TagsData{db::group_tag_rows(std::move(*rows))};
}

Result<TagsData> save_synced_tags(db::LibraryDatabase* db, TagsData tags, TagsData accepted) {
    auto open = library_if_open(db);
    if (!open) return std::unexpected(open.error());
    forward_moved_paths(**open, tags);
    forward_moved_paths(**open, accepted);
    if (auto r = db::replace_tags(**open, db::invert_tag_map(tags.tags), db::invert_tag_map(accepted.tags)); !r)
        return std::unexpected(r.error());
    return tags;
}

Result<std::vector<std::string>> automatic_tag_names(db::LibraryDatabase* db) {
    auto open = library_if_open(db);
    if (!open) return std::unexpected(open.error());
    return db::get_auto_tag_names(**open);
}

Result<FavoritesData> synced_favorites(db::LibraryDatabase* db) {
    auto open = library_if_open(db);
    if (!open) return std::unexpected(open.error());
    auto paths = db::get_favorites(**open);
    if (!paths) return std::unexpected(paths.error());
    return FavoritesData{std::move(*paths)};
}

Result<FavoritesData> save_synced_favorites(db::LibraryDatabase* db, FavoritesData favorites) {
    auto open = library_if_open(db);
    if (!open) return std::unexpected(open.error());
    forward_moved_paths(**open, favorites);
    if (auto r = db::replace_favorites(**open, favorites.favorites); !r) return std::unexpected(r.error());
    return favorites;
}

Result<RotationsData> synced_rotations(db::LibraryDatabase* db) {
    auto open = library_if_open(db);
    if (!open) return std::unexpected(open.error());
    auto rotations = db::get_rotations(**open);
    if (!rotations) return std::unexpected(rotations.error());
    return RotationsData{std::move(*rotations)};
}

Result<RotationsData> save_synced_rotations(db::LibraryDatabase* db, RotationsData rotations) {
    auto open = library_if_open(db);
    if (!open) return std::unexpected(open.error());
    forward_moved_paths(**open, rotations);
    if (auto r = db::replace_rotations(**open, rotations.rotations); !r) return std::unexpected(r.error());
    return rotations;
}

Result<AlbumsData> synced_albums(db::LibraryDatabase* db) {
    auto open = library_if_open(db);
    if (!open) return std::unexpected(open.error());
    auto albums = db::get_albums(**open);
    if (!albums) return std::unexpected(albums.error());
    return AlbumsData{std::move(*albums)};
}

Result<AlbumsData> save_synced_albums(db::LibraryDatabase* db, AlbumsData albums) {
    auto open = library_if_open(db);
    if (!open) return std::unexpected(open.error());
    forward_moved_paths(**open, albums);
    if (auto r = db::replace_albums(**open, albums.albums); !r) return std::unexpected(r.error());
    return albums;
}

}  // namespace qm::service
