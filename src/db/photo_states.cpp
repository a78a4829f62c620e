/*
 * Looks up a batch of paths by photo key and reports the stored modification times with the
 * library's row count. `known_or_changed` makes the keys and fills a KnownPhotos, which then
 * answers from memory by making the same key again. Comparing with the file's present time is left
 * to the caller.
 */
#include "db/photo_states.hpp"

#include "core/photo_key.hpp"
#include "core/sqlite/sql_statement.hpp"
#include "db/photo_lookup.hpp"

namespace qm::db {

std::optional<double> KnownPhotos::stored_mtime_of(std::string_view path) const {
    const auto it = stored_mtime.find(core::photo_key(path));
    if (it == stored_mtime.end()) return std::nullopt;
    return it->second;
}

Result<KnownPhotos> known_or_changed(LibraryDatabase& db, std::span<const std::string> paths) {
    KnownPhotos out;
    // The keys are hex digits: a JSON array of them needs no escaping.
    std::string keys = "[";
    for (const auto& p : paths) {
        // Longer than the opening bracket means a key is already there, so two keys give
        // ["k1","k2"] without a trailing comma.
        if (keys.size() > 1) keys += ',';
        keys += '"' + core::photo_key(p) + '"';
    }
    keys += ']';
    // Counted before the batch's keys are read, outside their lock: the total only reports.
    auto total = count_all_photos(db);
    if (!total) return std::unexpected(total.error());
    out.library_rows = static_cast<std::uint64_t>(*total);
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    if (paths.empty()) return out;
    // The batch travels as one bound text that json_each unfolds, so its size doesn't run into
    // SQLite's limit on bound parameters.
    auto stmt = core::Statement::prepare(
        *conn, "SELECT image_id, mtime FROM photos WHERE image_id IN (SELECT value FROM json_each(?1))");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_text(1, keys); !b) return std::unexpected(b.error());
    auto walked = core::for_each_row(*stmt, [&](const core::Statement& s) -> Result<void> {
        auto key = s.column_text(0);
        auto mtime = s.column_real(1);
        if (!key) return std::unexpected(key.error());
        if (!mtime) return std::unexpected(mtime.error());
        out.stored_mtime.emplace(std::string(*key), *mtime);
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

}  // namespace qm::db
