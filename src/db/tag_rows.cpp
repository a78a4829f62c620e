/*
 * Reads and rewrites the tags table, whose rows join a tag name to a path and record a source,
 * "user" or "auto". The same map type serves both directions, tag to paths and path to tags, and
 * two helpers turn one into the other. Readers copy rows out under a locked connection. The two
 * writers work inside a transaction with the commit as their last database step, so a failure on
 * the way returns before anything is committed.
 */
#include "db/tag_rows.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/sqlite/sql_statement.hpp"

namespace qm::db {
namespace {

// The tag listing's order over the tagged paths t and their photo rows p.
constexpr std::string_view kTaggedOrder =
    "ORDER BY ifnull(p.datetime, '') = '', ifnull(p.datetime, '') DESC, t.path";
// A tag holds each path once (its key), so the tag alone needs no UNION, which first kept every
// path of the tag in a temporary tree. With shown photos UNION keeps each path once.
const std::string kTagIds = fmt::format(
    "SELECT p.id, CASE WHEN p.id IS NULL THEN t.path END FROM tags t LEFT JOIN photos p ON p.path = t.path "
    "WHERE t.name = ?1 {}",
    kTaggedOrder);
// The shown paths arrive as one JSON array in ?2, so a single statement text serves lists of
// different lengths. The inner join drops shown paths that have no photo row, while the LEFT JOIN
// keeps the tag's own paths without one. In the shared order the comparison with '' gives 0 for
// dated photos and 1 for the rest: dated ones come first, newest first, then undated and rowless
// paths by path.
const std::string kTagOrShownIds = fmt::format(
    "SELECT p.id, CASE WHEN p.id IS NULL THEN t.path END FROM (SELECT path FROM tags WHERE name = ?1 "
    "UNION SELECT s.value FROM json_each(?2) s JOIN photos h ON h.path = s.value) t "
    "LEFT JOIN photos p ON p.path = t.path {}",
    kTaggedOrder);

// A clock set before the epoch gives 0 instead of a negative time.
std::int64_t now_unix_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

using PairSources = std::map<std::pair<std::string, std::string>, std::string>;

// Loads the source of each stored pair, keyed by (name, path). replace_tags needs this copy
// because it deletes the rows before writing them again.
Result<PairSources> read_pair_sources(sqlite3* conn) {
    auto stmt = core::Statement::prepare(conn, "SELECT name, path, source FROM tags");
    if (!stmt) return std::unexpected(stmt.error());
    PairSources out;
    while (true) {
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto name = stmt->column_text(0);
        if (!name) return std::unexpected(name.error());
        auto path = stmt->column_text(1);
        if (!path) return std::unexpected(path.error());
        auto source = stmt->column_text(2);
        if (!source) return std::unexpected(source.error());
        out.emplace(std::pair(std::move(*name), std::move(*path)), std::move(*source));
    }
    return out;
}

// A linear search through the tag's paths; replace_tags reaches it just for pairs that were not
// stored before.
bool is_listed(const TagMap& by_name, const std::string& name, const std::string& path) {
    const auto it = by_name.find(name);
    return it != by_name.end() && std::find(it->second.begin(), it->second.end(), path) != it->second.end();
}

}  // namespace

// Turns tag to paths into path to tags, using up its argument: {A: [x, y], B: [x]} becomes {x: [A,
// B], y: [A]}. The name is copied because it may go to several paths. A tag with an empty list
// leaves no trace.
TagMap group_tag_rows(TagMap&& by_name) {
    TagMap out;
    for (auto& [name, paths] : by_name)
        for (auto& path : paths) out[std::move(path)].push_back(name);
    // The paths were moved from, so the caller gets an empty map instead of one with hollowed
    // strings.
    by_name.clear();
    return out;
}

// The copying counterpart of group_tag_rows, leaving its argument intact. A photo without names
// does not appear in the result.
TagMap invert_tag_map(const TagMap& by_photo) {
    TagMap out;
    for (const auto& [path, names] : by_photo)
        for (const auto& name : names) out[name].push_back(path);
    return out;
}

Result<TagMap> get_tags_by_photo(LibraryDatabase& db) {
    using PathAndName = std::pair<std::string, std::string>;
    // Declared outside the block so that the connection is released before the sort and the map
    // building.
    Result<std::vector<PathAndName>> pairs;
    {
        auto conn = db.lock_reader();  // the window's read at every page load
        if (!conn) return std::unexpected(conn.error());
        // The table's own order (its key's index holds both columns); sorted here, where an
        // ORDER BY path would look up each row's name from the path index.
        auto stmt = core::Statement::prepare(*conn, "SELECT path, name FROM tags");
        if (!stmt) return std::unexpected(stmt.error());
        pairs = core::collect_rows(*stmt, [](const core::Statement& s) -> Result<PathAndName> {
            auto path = s.column_text(0);
            if (!path) return std::unexpected(path.error());
            auto name = s.column_text(1);
            if (!name) return std::unexpected(name.error());
            return PathAndName(std::move(*path), std::move(*name));
        });
    }
    if (!pairs) return std::unexpected(pairs.error());
    // Pairs compare by path, then by name, so equal paths become neighbours and each photo's names
    // come out sorted.
    std::sort(pairs->begin(), pairs->end());
    // In the map's own order: each path goes in at its end.
    TagMap out;
    // The entry filled last. For (a, x), (a, y), (b, x) the first pair creates a, the second
    // reuses it and the third creates b, without a search of the map.
    auto last = out.end();
    for (auto& [path, name] : *pairs) {
        if (last == out.end() || last->first != path) last = out.try_emplace(out.end(), std::move(path));
        last->second.push_back(std::move(name));
    }
    return out;
}

// Without an ORDER BY, the order of the paths within a tag is not promised.
Result<TagMap> get_tag_rows(LibraryDatabase& db) {
    auto conn = db.lock_reader();  // the window's read at every page load
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, "SELECT name, path FROM tags");
    if (!stmt) return std::unexpected(stmt.error());
    TagMap out;
    while (true) {
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto name = stmt->column_text(0);
        if (!name) return std::unexpected(name.error());
        auto path = stmt->column_text(1);
        if (!path) return std::unexpected(path.error());
        out[std::move(*name)].push_back(std::move(*path));
    }
    return out;
}

// Makes the table hold exactly the pairs of by_name; an empty map empties it. A pair stored before
// keeps its source, and a new one is "auto" if listed in automatic, else "user". With (Sea, a)
// stored as "auto", writing Sea: [a, b] and an empty automatic keeps a as "auto" and makes b
// "user".
Result<void> replace_tags(LibraryDatabase& db, const TagMap& by_name, const TagMap& automatic) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    // Must come before the DELETE, which wipes the sources; the connection stays held from here to
    // the commit.
    auto sources = read_pair_sources(*conn);
    if (!sources) return std::unexpected(sources.error());
    auto tx = core::Transaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error());
    if (auto d = core::exec_batch(*conn, "DELETE FROM tags"); !d) return d;
    // OR REPLACE lets a path listed twice under one tag overwrite its own row instead of failing
    // on the key.
    auto insert = core::Statement::prepare(*conn, "INSERT OR REPLACE INTO tags (name, path, source) VALUES (?1,?2,?3)");
    if (!insert) return std::unexpected(insert.error());
    static const std::string kUser = "user";
    static const std::string kAuto = "auto";
    std::pair<std::string, std::string> key;
    for (const auto& [name, paths] : by_name) {
        key.first = name;
        for (const auto& path : paths) {
            key.second = path;
            const auto found = sources->find(key);
            const std::string& source = found != sources->end() ? found->second
                                        : is_listed(automatic, name, path) ? kAuto
                                                                            : kUser;
            // SQLite refuses new bindings on a statement that has been stepped until it is reset.
            insert->reset();
            if (auto b = insert->bind_text(1, name); !b) return b;
            if (auto b = insert->bind_text(2, path); !b) return b;
            if (auto b = insert->bind_text(3, source); !b) return b;
            if (auto r = insert->run(); !r) return r;
        }
    }
    return tx->commit();
}

// Answers the ids in listing order, with 0 standing for a path that has no photo row; unlisted
// gives that path and its position in ids.
Result<TaggedPhotos> get_tagged_photo_ids(LibraryDatabase& db, std::string_view tag,
                                          std::span<const std::string> shown_with) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    // The order is made here, not after reading every photo's metadata: only the ids (and the
    // paths of photos that have no row) leave the statement.
    auto stmt = conn->prepare_cached(shown_with.empty() ? kTagIds : kTagOrShownIds);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_text(1, tag); !b) return std::unexpected(b.error());
    if (!shown_with.empty()) {
        // By default dump throws on text that is not valid UTF-8. The replace handler substitutes
        // U+FFFD, so such a path no longer equals its stored form.
        const std::string shown = nlohmann::json(std::vector<std::string>(shown_with.begin(), shown_with.end()))
                                      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (auto b = stmt->bind_text(2, shown); !b) return std::unexpected(b.error());
    }
    TaggedPhotos out;
    while (true) {
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        auto id = stmt->column_opt_int(0);
        if (!id) return std::unexpected(id.error());
        if (!*id) {
            auto path = stmt->column_text(1);
            if (!path) return std::unexpected(path.error());
            // Taken before the push below, so the size is the index the 0 will get: rows 7, "x"
            // without an id, 9 give ids {7, 0, 9} and unlisted {(1, "x")}.
            out.unlisted.emplace_back(out.ids.size(), std::move(*path));
        }
        out.ids.push_back(id->value_or(0));
    }
}

// A tag counts as soon as one of its pairs is automatic, even if others came from the user.
Result<std::vector<std::string>> get_auto_tag_names(LibraryDatabase& db) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, "SELECT DISTINCT name FROM tags WHERE source = 'auto'");
    if (!stmt) return std::unexpected(stmt.error());
    return stmt->collect_texts();
}

// Adds the tag to the paths that lack it and logs each addition under run_id, in one transaction
// so that tags and log entries are committed together. Returns the number of pairs added: three
// paths, one already tagged, give two log rows and 2.
Result<std::uint64_t> apply_auto_tags(LibraryDatabase& db, std::int64_t run_id, std::string_view tag,
                                      std::span<const std::string> paths) {
    if (paths.empty()) return 0;
    const std::int64_t created_at = now_unix_ms();
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto tx = core::Transaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error());
    auto tag_insert = core::Statement::prepare(*conn, "INSERT OR IGNORE INTO tags (name, path, source) VALUES (?1, ?2, 'auto')");
    if (!tag_insert) return std::unexpected(tag_insert.error());
    auto log_insert = core::Statement::prepare(*conn,
                                         "INSERT INTO action_log (run_id, action_type, target, tag, status, created_at) "
                                         "VALUES (?1, 'tag_add', ?2, ?3, 'done', ?4)");
    if (!log_insert) return std::unexpected(log_insert.error());
    std::uint64_t count = 0;
    for (const auto& path : paths) {
        tag_insert->reset();
        if (auto b = tag_insert->bind_text(1, tag); !b) return std::unexpected(b.error());
        if (auto b = tag_insert->bind_text(2, path); !b) return std::unexpected(b.error());
        if (auto r = tag_insert->run(); !r) return std::unexpected(r.error());
        // OR IGNORE leaves an existing pair and its source untouched and reports 0 changes, so it
        // is neither logged nor counted. This has to be read before the log insert, which sets the
        // change count anew.
        if (core::changes(*conn) != 1) continue;
        log_insert->reset();
        if (auto b = log_insert->bind_int(1, run_id); !b) return std::unexpected(b.error());
        if (auto b = log_insert->bind_text(2, path); !b) return std::unexpected(b.error());
        if (auto b = log_insert->bind_text(3, tag); !b) return std::unexpected(b.error());
        if (auto b = log_insert->bind_int(4, created_at); !b) return std::unexpected(b.error());
        if (auto r = log_insert->run(); !r) return std::unexpected(r.error());
        ++count;
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return count;
}

}  // namespace qm::db
