/*
 * Keeps the folders whose removal is under way as a JSON array of texts under one key of the
 * database. Noting and clearing both read the whole list, change it and write it back, so each
 * holds one process-wide lock from read to write; otherwise two callers could overwrite each
 * other's change. Folders are matched by normalized key but stored as given.
 */
#include "service/library/removals/removal_journal.hpp"

#include <algorithm>
#include <mutex>

#include "core/path_rules.hpp"
#include "records/json_reader.hpp"
#include "records/json_writer.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kKey = "library.removal_areas";

std::mutex& journal_lock() {
    static std::mutex m;
    return m;
}

// Folders compare by key ("/a/b/" is "/a/b"); the text is kept as given, since "/" keys to the
// empty text, which names no folder to the removal.
auto same_area(const std::string& folder) {
    // The key is worked out once, when the matcher is made; only the other side is normalized at
    // each comparison.
    return [key = core::normalize_path(folder)](const std::string& other) { return core::normalize_path(other) == key; };
}

// `error` is set only when the database read fails. An absent key, unreadable JSON or a value that
// is no array gives an empty list without error, and entries that are not text are skipped.
std::vector<std::string> read_areas(db::LibraryDatabase& db, Result<void>& error) {
    std::vector<std::string> out;
    auto text = db.get_kv(kKey);
    if (!text) {
        error = std::unexpected(text.error());
        return out;
    }
    if (!*text) return out;
    auto value = json::parse_value(**text);
    if (!value || !value->is_array()) return out;
    for (const auto& v : *value)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

Result<void> write_areas(db::LibraryDatabase& db, const std::vector<std::string>& areas) {
    json::Value list = json::Value::array();
    for (const auto& a : areas) list.push_back(a);
    return db.set_kv(kKey, json::dump(list));
}

}  // namespace

Result<void> note_removal_areas(db::LibraryDatabase& db, std::span<const std::string> folders) {
    std::lock_guard lock(journal_lock());
    Result<void> read_failed;
    auto areas = read_areas(db, read_failed);
    // Stops before any write: the list is empty after a failed read, and saving it would wipe the
    // folders noted earlier.
    if (!read_failed) return read_failed;
    bool added = false;
    for (const auto& f : folders) {
        // The list grows as the loop runs, so repeats within `folders` are caught too: "/a/b"
        // followed by "/a/b/" is noted once.
        if (f.empty() || std::any_of(areas.begin(), areas.end(), same_area(f))) continue;
        areas.push_back(f);
        added = true;
    }
    return added ? write_areas(db, areas) : Result<void>{};
}

Result<void> clear_removal_areas(db::LibraryDatabase& db, std::span<const std::string> folders) {
    std::lock_guard lock(journal_lock());
    Result<void> read_failed;
    auto areas = read_areas(db, read_failed);
    if (!read_failed) return read_failed;
    const auto before = areas.size();
    for (const auto& f : folders) std::erase_if(areas, same_area(f));
    // erase_if only shrinks the list, so an equal size means nothing matched and the write is
    // skipped.
    return areas.size() == before ? Result<void>{} : write_areas(db, areas);
}

Result<std::vector<std::string>> noted_removal_areas(db::LibraryDatabase& db) {
    std::lock_guard lock(journal_lock());
    Result<void> read_failed;
    auto areas = read_areas(db, read_failed);
    if (!read_failed) return std::unexpected(read_failed.error());
    return areas;
}

}  // namespace qm::service
