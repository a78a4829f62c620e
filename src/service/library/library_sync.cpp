/*
 * Reads and replaces whole sets of the user's tags, favourites, rotations and albums. Each call
 * first turns a null database into an error. Favourites, rotations and albums go through read_set
 * and save_set, which differ only in the database function they are given; tags have their own
 * code because a save carries two maps. Saves forward moved paths before writing and return the
 * forwarded record, so the caller's copy matches what was stored.
 */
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

// A set read whole into its record.
template <class Record, class Rows>
Result<Record> read_set(db::LibraryDatabase* db, Result<Rows> (*read)(db::LibraryDatabase&)) {
    // Rows is deduced from the function passed in, so a caller names only the record type. Record
    // must be constructible from the rows alone.
    auto open = library_if_open(db);
    if (!open) return std::unexpected(open.error());
    auto rows = read(**open);
    if (!rows) return std::unexpected(rows.error());
    return Record{std::move(*rows)};
}

// A set replaced whole, its moved paths forwarded first; answers the record as stored.
template <class Record, class Replace>
Result<Record> save_set(db::LibraryDatabase* db, Record record, const Replace& replace) {
    auto open = library_if_open(db);
    if (!open) return std::unexpected(open.error());
    // Must come before the replacement: record is this function's own copy, and the forwarded
    // paths have to be both what is written and what is returned.
    forward_moved_paths(**open, record);
    if (auto r = replace(**open, record); !r) return std::unexpected(r.error());
    return record;
}

}  // namespace

Result<TagsData> synced_tags(db::LibraryDatabase* db) {
    auto open = library_if_open(db);
    if (!open) return std::unexpected(open.error());
    auto by_photo = db::get_tags_by_photo(**open);
    if (!by_photo) return std::unexpected(by_photo.error());
    return TagsData{std::move(*by_photo)};
}

Result<TagsData> save_synced_tags(db::LibraryDatabase* db, TagsData tags, TagsData accepted) {
    auto open = library_if_open(db);
    if (!open) return std::unexpected(open.error());
    forward_moved_paths(**open, tags);
    // Both maps need the same forwarding. If only tags were changed, an accepted tag of a moved
    // photo would still name the old path and no longer match its entry in tags.
    forward_moved_paths(**open, accepted);
    // The records are keyed by photo, while replace_tags takes the inverted maps. Both go in one
    // call, so the tags and their automatic marks are replaced together.
    if (auto r = db::replace_tags(**open, db::invert_tag_map(tags.tags), db::invert_tag_map(accepted.tags)); !r)
        return std::unexpected(r.error());
    // Only the full set is returned; accepted serves the write alone.
    return tags;
}

Result<std::vector<std::string>> automatic_tag_names(db::LibraryDatabase* db) {
    auto open = library_if_open(db);
    if (!open) return std::unexpected(open.error());
    // The result is handed on as it is, so a read error reaches the caller unchanged.
    return db::get_auto_tag_names(**open);
}

Result<FavoritesData> synced_favorites(db::LibraryDatabase* db) {
    return read_set<FavoritesData>(db, db::get_favorites);
}

Result<FavoritesData> save_synced_favorites(db::LibraryDatabase* db, FavoritesData favorites) {
    // The lambda takes the plain list out of the record, because save_set passes the whole record
    // after forwarding its paths.
    return save_set(db, std::move(favorites), [](db::LibraryDatabase& d, const FavoritesData& f) {
        return db::replace_favorites(d, f.favorites);
    });
}

Result<RotationsData> synced_rotations(db::LibraryDatabase* db) {
    return read_set<RotationsData>(db, db::get_rotations);
}

Result<RotationsData> save_synced_rotations(db::LibraryDatabase* db, RotationsData rotations) {
    // An empty record is passed on like any other: this is a replacement, not a merge, so callers
    // must send the full set.
    return save_set(db, std::move(rotations), [](db::LibraryDatabase& d, const RotationsData& r) {
        return db::replace_rotations(d, r.rotations);
    });
}

Result<AlbumsData> synced_albums(db::LibraryDatabase* db) { return read_set<AlbumsData>(db, db::get_albums); }

Result<AlbumsData> save_synced_albums(db::LibraryDatabase* db, AlbumsData albums) {
    // As with the other sets, a failed replacement returns the error and not the forwarded record.
    return save_set(db, std::move(albums),
                    [](db::LibraryDatabase& d, const AlbumsData& a) { return db::replace_albums(d, a.albums); });
}

}  // namespace qm::service
