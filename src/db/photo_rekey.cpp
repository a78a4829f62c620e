/*
 * Moves what the database holds under one photo path to another path, and finds the photos such a
 * move concerns. `folder_moves` turns a folder rename into a list of single moves, which
 * `rekey_photos` can apply. That function checks the whole list first, then runs the same fixed
 * set of UPDATEs for each photo inside one transaction, in two rounds when targets overlap
 * sources. `stored_fingerprints` is a separate read by path. Since the paths are matched as
 * stored, `from` must carry the stored text and not a normalised form.
 */
#include "db/photo_rekey.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

#include "core/fault_points.hpp"
#include "core/path_rules.hpp"
#include "core/photo_key.hpp"
#include "core/sqlite/sql_statement.hpp"
#include "db/row_maintenance.hpp"

namespace qm::db {
namespace {

// ?1 the old path, ?2 the new one, ?3 the new path's photo key. The user's rows of a path with
// no photo row (left behind by an old removal) give way to the moved photo's.
constexpr std::array<std::string_view, 12> kRekeySql{
    "UPDATE photos SET path = ?2, image_id = ?3 WHERE path = ?1",
    "UPDATE OR REPLACE favorites SET path = ?2 WHERE path = ?1",
    "UPDATE OR REPLACE rotations SET path = ?2 WHERE path = ?1",
    "UPDATE OR REPLACE album_photos SET path = ?2 WHERE path = ?1",
    "UPDATE OR REPLACE tags SET path = ?2 WHERE path = ?1",
    "UPDATE OR REPLACE photo_colors SET path = ?2 WHERE path = ?1",
    "UPDATE OR REPLACE photo_texts SET path = ?2 WHERE path = ?1",
    // The module's own content table is indexed on the path (c0); the path column itself is not.
    "UPDATE photo_texts_fts SET path = ?2 WHERE rowid IN (SELECT id FROM photo_texts_fts_content WHERE c0 = ?1)",
    "UPDATE albums SET cover = ?2 WHERE cover = ?1",
    "UPDATE smart_albums SET cover = ?2 WHERE cover = ?1",
    "UPDATE action_log SET target = ?2 WHERE target = ?1",
    "UPDATE behavior_events SET target = ?2 WHERE target = ?1",
};

// A name no photo file can have (a path holds no control characters from a walk, and it is not
// absolute), for the first half of a swap.
std::string parking_path(std::size_t i) { return "\x01quillmere-move\x01" + std::to_string(i); }

// The prepared form of `kRekeySql`, in its order, reused for each photo and each round.
struct Statements {
    std::vector<core::Statement> each;

    Result<void> run(const std::string& from, const std::string& to) {
        // The key is derived from `to`, so a parked row carries the key of its parking name until
        // the second round writes the final one.
        const std::string key = core::photo_key(to);
        for (auto& s : each) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            s.reset();
            auto done = s.bind_text(1, from);
            if (done) done = s.bind_text(2, to);
            // Just the photos UPDATE names ?3; binding a third value to the other statements would
            // be out of range.
            if (done && s.parameter_count() >= 3) done = s.bind_text(3, key);
            if (done) done = s.run();
            // Stops at the first failure with earlier statements already run for this photo, so
            // the caller must not commit after an error.
            if (!done) return done;
        }
        return {};
    }
};

}  // namespace

// Checks come first, then the updates, then the commit; `applied` is filled last, so a returned
// move is one that was committed.
Result<std::vector<PhotoMove>> rekey_photos(LibraryDatabase& db, std::span<const PhotoMove> moves) {
    std::vector<PhotoMove> applied;
    if (moves.empty()) return applied;
    std::unordered_set<std::string> froms, tos;
    for (const auto& m : moves) {
        if (m.from.empty() || m.to.empty()) return fail(ErrorCode::invalid_argument, "rekey_photos: 空路径");
        // Sources and targets are kept in separate sets: a -> b with b -> a passes, while a -> b
        // with a -> c, or a -> c with b -> c, fails before the database is touched.
        if (!froms.insert(m.from).second || !tos.insert(m.to).second)
            return fail(ErrorCode::invalid_argument, "rekey_photos: 路径重复 {} -> {}", m.from, m.to);
    }
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    // IMMEDIATE takes the write lock before the first check, so no other connection can add a row
    // at a target between the checks and the updates.
    auto tx = core::Transaction::begin(*conn, "BEGIN IMMEDIATE");
    if (!tx) return fail("rekey_photos 事务开启失败: {}", tx.error().message);

    auto has_row = core::Statement::prepare(*conn, "SELECT 1 FROM photos WHERE path = ?1");
    if (!has_row) return std::unexpected(has_row.error());
    // One statement serves all the existence checks, so it's reset before each new path is bound.
    const auto stored = [&](const std::string& path) -> Result<bool> {
        has_row->reset();
        if (auto b = has_row->bind_text(1, path); !b) return std::unexpected(b.error());
        return has_row->step();
    };
    std::vector<const PhotoMove*> held;
    bool chained = false;
    for (const auto& m : moves) {
        auto from_row = stored(m.from);
        if (!from_row) return std::unexpected(from_row.error());
        // Skipped before its target is looked at: giving a -> b again after it was applied finds
        // no row for a and changes nothing, though b now has one.
        if (!*from_row) continue;
        // The target is itself a source in this batch, so a row found there isn't a conflict, but
        // the moves can no longer run directly. A move onto itself (a -> a) also lands here and
        // goes through parking.
        if (froms.contains(m.to)) {
            chained = true;
        } else {
            auto to_row = stored(m.to);
            if (!to_row) return std::unexpected(to_row.error());
            if (*to_row) return fail(ErrorCode::invalid_argument, "rekey_photos: 目标已有照片 {}", m.to);
        }
        // Points into the caller's span, which has to stay unchanged until the call ends.
        held.push_back(&m);
    }
    if (held.empty()) return applied;

    Statements statements;
    for (std::string_view sql : kRekeySql) {
        auto s = core::Statement::prepare(*conn, sql);
        if (!s) return fail("rekey_photos 预编译失败: {}", s.error().message);
        statements.each.push_back(std::move(*s));
    }
    // A chain or a swap would meet its own next path: every photo is parked first, then placed.
    for (std::size_t i = 0; i < held.size(); ++i) {
        const PhotoMove& m = *held[i];
        // For a -> b, b -> a, a direct first step would put a second row at b and break the unique
        // path. Instead a goes to parking name 0 and b to 1, then 0 is placed at b and 1 at a.
        const std::string first = chained ? parking_path(i) : m.to;
        if (auto done = statements.run(m.from, first); !done)
            return fail("rekey_photos 失败 ({} -> {}): {}", m.from, m.to, done.error().message);
        core::fault_point("photo_rekey.row_moved");
    }
    if (chained) {
        for (std::size_t i = 0; i < held.size(); ++i) {
            // The index must run over `held` just as in the first round, since it's the sole link
            // between a parked row and its target.
            if (auto done = statements.run(parking_path(i), held[i]->to); !done)
                return fail("rekey_photos 失败 ({} -> {}): {}", held[i]->from, held[i]->to, done.error().message);
        }
    }
    // Drops the update statements and ends the last existence check, so that no read of this call
    // is still open at the commit.
    statements.each.clear();
    has_row->reset();
    if (auto c = tx->commit(); !c) return fail("rekey_photos 提交失败: {}", c.error().message);
    applied.reserve(held.size());
    for (const PhotoMove* m : held) applied.push_back(*m);
    return applied;
}

// Only reads: the returned moves are proposals, and nothing is changed until they are applied.
Result<std::vector<PhotoMove>> folder_moves(LibraryDatabase& db, std::string_view from_dir, std::string_view to_dir) {
    std::vector<PhotoMove> out;
    const std::string from_key = core::normalize_path(from_dir);
    if (from_key.empty()) return out;
    // The closing slash keeps siblings out: '/p/old/' doesn't match '/p/older/1.jpg'.
    const std::string prefix = from_key + "/";
    // The target keeps the caller's spelling apart from trailing slashes, as it becomes the new
    // stored path.
    std::string to_base(to_dir);
    while (to_base.size() > 1 && to_base.back() == '/') to_base.pop_back();
    auto all = get_all_paths(db);
    if (!all) return std::unexpected(all.error());
    for (auto& path : *all) {
        const std::string key = core::normalize_path(path);
        // With '/p/old' moved to '/p/new', the key '/p/old/x/1.jpg' leaves 'x/1.jpg' and gives
        // '/p/new/x/1.jpg'. `from` stays the stored text, which the updates match on.
        if (!key.starts_with(prefix)) continue;
        // The part below the folder as the key form has it: the stored text may differ in its
        // separators only, which the key form unifies.
        out.push_back({std::move(path), to_base + "/" + key.substr(prefix.size())});
    }
    std::sort(out.begin(), out.end(), [](const PhotoMove& a, const PhotoMove& b) { return a.from < b.from; });
    return out;
}

// Paths without a row are left out, so the answer may be shorter than the input; match entries by
// their `path`, not by position.
Result<std::vector<StoredFingerprint>> stored_fingerprints(LibraryDatabase& db, std::span<const std::string> paths) {
    std::vector<StoredFingerprint> out;
    if (paths.empty()) return out;
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, "SELECT content_hash, file_size FROM photos WHERE path = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    for (const auto& path : paths) {
        stmt->reset();
        if (auto b = stmt->bind_text(1, path); !b) return std::unexpected(b.error());
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) continue;
        auto hash = stmt->column_text(0);
        auto size = stmt->column_int(1);
        if (!hash) return std::unexpected(hash.error());
        if (!size) return std::unexpected(size.error());
        out.push_back({path, std::move(*hash), *size});
    }
    return out;
}

}  // namespace qm::db
