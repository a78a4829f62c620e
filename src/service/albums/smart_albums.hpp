// smart_albums: the smart-album commands' bodies (list, create, delete, open one page, preview a
// rule's count) and the seeding of the four preset albums into an empty table. A null database
// answers "数据库未初始化". Rules are read with the strict rule reader and run through
// smart_album_rules; the text the caller gave is stored unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql/library_database.hpp"
#include "platform/error.hpp"
#include "records/search_records.hpp"

namespace qm::service {

// A random version-4 UUID, lower-case 8-4-4-4-12.
std::string random_uuid_v4();

Result<std::vector<SmartAlbumRow>> get_smart_albums(db::LibraryDatabase* db);
// The new album's id; a rule that does not read fails "规则 JSON 无效: {}" before the database is asked.
Result<std::string> create_smart_album(db::LibraryDatabase* db, std::string_view name, std::string_view rule_json,
                                       std::string_view icon);
Result<void> delete_smart_album(db::LibraryDatabase* db, std::string_view id);
// One page, newest first; the first non-empty first page sets an empty cover once.
Result<PhotoPage> get_smart_album_photos(db::LibraryDatabase* db, std::string_view id, std::uint64_t offset,
                                         std::uint64_t limit);
// How many photos match the rule now (the length of its whole path list).
Result<std::uint64_t> preview_smart_album(db::LibraryDatabase* db, std::string_view rule_json);

struct PresetSmartAlbum {
    std::string_view name;
    std::string_view icon;
    std::string_view rule_json;
};
// In creation order. The last one ("未评分") lists the photos rated 0 (nobody rated them).
const std::vector<PresetSmartAlbum>& preset_smart_albums();

// Writes the presets when the smart_albums table is empty, and gives stored "未评分" presets that
// still hold its first rule ("at least 0 stars", every photo) the current one; logs each
// outcome, never fails. Called once per start, after the library database is open.
void seed_preset_smart_albums(db::LibraryDatabase* db);

}  // namespace qm::service
