/*
 * Loads and replaces the stored albums with their ordered photo lists, and moves covers away from
 * photos that are gone. Each function holds the locked connection from its first statement to its
 * last. The two that write do so in one transaction whose commit is the final step, so an early
 * error return never reaches it. In the tables an album without a cover has an empty string, in
 * AlbumEntry an unset optional.
 */
#include "db/album_rows.hpp"

#include "core/sqlite/sql_statement.hpp"

namespace qm::db {

// Reads the album rows first and then fills in each one's photos with a query of its own. Any
// unreadable column fails the whole call, so the caller never gets a partial list. The albums come
// without a set order, the photos by idx.
Result<std::vector<AlbumEntry>> get_albums(LibraryDatabase& db) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    std::vector<AlbumEntry> albums;
    {
        auto stmt = core::Statement::prepare(*conn, "SELECT id, name, cover, created_at FROM albums");
        if (!stmt) return std::unexpected(stmt.error());
        auto walked = core::for_each_row(*stmt, [&](const core::Statement& row) -> Result<void> {
            AlbumEntry album;
            auto id = row.column_text(0);
            if (!id) return std::unexpected(id.error());
            auto name = row.column_text(1);
            if (!name) return std::unexpected(name.error());
            auto cover = row.column_text(2);
            if (!cover) return std::unexpected(cover.error());
            auto created = row.column_real(3);
            if (!created) return std::unexpected(created.error());
            album.id = std::move(*id);
            album.name = std::move(*name);
            // An empty column leaves the optional unset; replace_albums writes the empty string
            // back for it.
            if (!cover->empty()) album.cover = std::move(*cover);
            album.createdAt = *created;
            albums.push_back(std::move(album));
            return {};
        });
        if (!walked) return std::unexpected(walked.error());
    }
    auto photos = core::Statement::prepare(*conn, "SELECT path FROM album_photos WHERE album_id = ?1 ORDER BY idx ASC");
    if (!photos) return std::unexpected(photos.error());
    for (auto& album : albums) {
        // One prepared statement serves all albums. SQLite refuses new bindings on a statement
        // that has been stepped and not reset, so the reset comes first.
        photos->reset();
        if (auto b = photos->bind_text(1, album.id); !b) return std::unexpected(b.error());
        auto walked = core::for_each_row(*photos, [&](const core::Statement& row) -> Result<void> {
            auto path = row.column_text(0);
            if (!path) return std::unexpected(path.error());
            album.photos.push_back(std::move(*path));
            return {};
        });
        if (!walked) return std::unexpected(walked.error());
    }
    return albums;
}

// The given list becomes the entire content: albums missing from it are gone after the commit, and
// an empty list clears both tables.
Result<void> replace_albums(LibraryDatabase& db, const std::vector<AlbumEntry>& albums) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto tx = core::Transaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error());
    if (auto d = core::exec_batch(*conn, "DELETE FROM albums; DELETE FROM album_photos;"); !d) return d;
    auto album_insert = core::Statement::prepare(*conn, "INSERT INTO albums (id, name, cover, created_at) VALUES (?1,?2,?3,?4)");
    if (!album_insert) return std::unexpected(album_insert.error());
    // Where a unique key makes a row clash with an earlier one, the later row replaces it instead
    // of failing the call.
    auto photo_insert =
        core::Statement::prepare(*conn, "INSERT OR REPLACE INTO album_photos (album_id, path, idx) VALUES (?1,?2,?3)");
    if (!photo_insert) return std::unexpected(photo_insert.error());
    for (const auto& album : albums) {
        album_insert->reset();
        if (auto b = album_insert->bind_text(1, album.id); !b) return b;
        if (auto b = album_insert->bind_text(2, album.name); !b) return b;
        if (auto b = album_insert->bind_text(3, album.cover.value_or("")); !b) return b;
        if (auto b = album_insert->bind_real(4, album.createdAt); !b) return b;
        if (auto r = album_insert->run(); !r) return r;
        // Restarts for each album and follows the order of the list, which is what get_albums
        // sorts by: the first photo gets 0, the second 1.
        std::int64_t idx = 0;
        for (const auto& path : album.photos) {
            photo_insert->reset();
            if (auto b = photo_insert->bind_text(1, album.id); !b) return b;
            if (auto b = photo_insert->bind_text(2, path); !b) return b;
            if (auto b = photo_insert->bind_int(3, idx++); !b) return b;
            if (auto r = photo_insert->run(); !r) return r;
        }
    }
    return tx->commit();
}

// Returns how many covers changed in both tables together, including those that ended up empty:
// two albums and one smart album give 3.
Result<std::uint64_t> move_covers_off(LibraryDatabase& db, const std::unordered_set<std::string>& gone) {
    if (gone.empty()) return 0;
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    // Takes the write lock before the first read, so no other connection can change a cover
    // between finding it and updating it.
    auto tx = core::Transaction::begin(*conn, "BEGIN IMMEDIATE");
    if (!tx) return std::unexpected(tx.error());
    // Covers are few: read them all and look each up, rather than bind a library's worth of paths.
    const auto covers_in = [&](const char* sql) -> Result<std::vector<std::string>> {
        std::vector<std::string> ids;
        auto stmt = core::Statement::prepare(*conn, sql);
        if (!stmt) return std::unexpected(stmt.error());
        auto walked = core::for_each_row(*stmt, [&](const core::Statement& row) -> Result<void> {
            auto id = row.column_text(0);
            if (!id) return std::unexpected(id.error());
            auto cover = row.column_text(1);
            if (!cover) return std::unexpected(cover.error());
            if (gone.contains(*cover)) ids.push_back(std::move(*id));
            return {};
        });
        if (!walked) return std::unexpected(walked.error());
        return ids;
    };
    auto albums = covers_in("SELECT id, cover FROM albums WHERE cover != ''");
    if (!albums) return std::unexpected(albums.error());
    auto smart = covers_in("SELECT id, cover FROM smart_albums WHERE cover != ''");
    if (!smart) return std::unexpected(smart.error());
    {
        // Sorting by path after idx makes the choice repeatable when two photos share an idx.
        auto photos = core::Statement::prepare(*conn, "SELECT path FROM album_photos WHERE album_id = ?1 ORDER BY idx, path");
        if (!photos) return std::unexpected(photos.error());
        auto set = core::Statement::prepare(*conn, "UPDATE albums SET cover = ?2 WHERE id = ?1");
        if (!set) return std::unexpected(set.error());
        for (const auto& id : *albums) {
            photos->reset();
            if (auto b = photos->bind_text(1, id); !b) return std::unexpected(b.error());
            // Stays empty when the album has no photo left outside the set, which clears the
            // cover. With photos a, b, c and a and b gone, it becomes c; with all three gone, an
            // empty string.
            std::string next;
            auto walked = core::for_each_row(*photos, [&](const core::Statement& row) -> Result<core::RowWalk> {
                auto path = row.column_text(0);
                if (!path) return std::unexpected(path.error());
                if (gone.contains(*path)) return core::RowWalk::next;
                next = std::move(*path);
                return core::RowWalk::stop;
            });
            if (!walked) return std::unexpected(walked.error());
            // The walk may have stopped on a live row; this ends the read before the update runs
            // on the same connection.
            photos->reset();
            set->reset();
            if (auto b = set->bind_text(1, id); !b) return std::unexpected(b.error());
            if (auto b = set->bind_text(2, next); !b) return std::unexpected(b.error());
            if (auto r = set->run(); !r) return std::unexpected(r.error());
        }
    }
    {
        // No photo list is consulted for smart albums, so their cover is cleared, not replaced.
        auto clear = core::Statement::prepare(*conn, "UPDATE smart_albums SET cover = '' WHERE id = ?1");
        if (!clear) return std::unexpected(clear.error());
        for (const auto& id : *smart) {
            clear->reset();
            if (auto b = clear->bind_text(1, id); !b) return std::unexpected(b.error());
            if (auto r = clear->run(); !r) return std::unexpected(r.error());
        }
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return albums->size() + smart->size();
}

}  // namespace qm::db
