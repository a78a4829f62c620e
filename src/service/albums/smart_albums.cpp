#include "service/albums/smart_albums.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "core/log/logger.hpp"
#include "db/photo_lookup.hpp"
#include "db/smart_album_rows.hpp"
#include "platform/random_bytes.hpp"
#include "records/query_args.hpp"
#include "service/albums/smart_album_rules.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::service::smart_album";

std::unexpected<Error> no_db() { return fail(ErrorCode::not_ready, "数据库未初始化"); }

// An album's camera is typed by hand in its editor, so part of the name finds it.
constexpr CameraMatch kAlbumCameras = CameraMatch::part_of_name;

constexpr std::string_view kOldUnratedRule = R"({"conditions":[{"type":"rating_min","value":0}],"match_all":true})";

}  // namespace

std::string random_uuid_v4() {
    std::array<unsigned char, 16> b{};
    platform::fill_random(b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 15];
    }
    return out;
}

Result<std::vector<SmartAlbumRow>> get_smart_albums(db::LibraryDatabase* db) {
    if (db == nullptr) return no_db();
    return db::list_smart_albums(*db);
}

Result<std::string> create_smart_album(db::LibraryDatabase* db, std::string_view name, std::string_view rule_json,
                                       std::string_view icon) {
    if (auto rule = parse_smart_album_rule(rule_json); !rule)
        return fail(ErrorCode::invalid_argument, "规则 JSON 无效: {}", rule.error().message);
    if (db == nullptr) return no_db();
    std::string id = random_uuid_v4();
    // The row writer's failure already reads "create_smart_album 失败: {}".
    if (auto made = db::create_smart_album(*db, id, name, icon, rule_json, false); !made)
        return std::unexpected(made.error());
    return id;
}

Result<void> delete_smart_album(db::LibraryDatabase* db, std::string_view id) {
    if (db == nullptr) return no_db();
    return db::delete_smart_album(*db, id);  // its failure reads "delete_smart_album 失败: {}"
}

Result<PhotoPage> get_smart_album_photos(db::LibraryDatabase* db, std::string_view id, std::uint64_t offset,
                                         std::uint64_t limit) {
    if (db == nullptr) return no_db();
    auto album = db::get_smart_album(*db, id);
    if (!album) return std::unexpected(album.error());
    if (!*album) return fail(ErrorCode::not_found, "智能相册不存在");
    auto rule = parse_smart_album_rule((*album)->rule_json);
    if (!rule) return fail(ErrorCode::corrupt, "规则解析失败: {}", rule.error().message);
    auto total = count_smart_album_matches(*db, *rule, kAlbumCameras);
    if (!total) return std::unexpected(total.error());
    // SQLite takes signed 64-bit bounds; a larger offset or limit means "past every row".
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
    // The library's size tells how far a walk of the date index reaches for this page; unknown,
    // it counts as none and the page walks the index.
    const std::int64_t photos = db::count_all_photos(*db).value_or(0);
    const db::SqlFragment order =
        page_order(*rule, offset, limit, *total, static_cast<std::uint64_t>(std::max<std::int64_t>(photos, 0)),
                   kAlbumCameras);
    auto rows = query_smart_album_rows(*db, *rule, static_cast<std::int64_t>(std::min(offset, kMax)),
                                       static_cast<std::int64_t>(std::min(limit, kMax)), order, kAlbumCameras);
    if (!rows) return std::unexpected(rows.error());
    if (offset == 0 && !rows->empty() && (*album)->cover.empty())
        (void)db::set_smart_album_cover(*db, id, rows->front().path);  // a failed cover write is not the page's
    PhotoPage page;
    const std::uint64_t shown = rows->size();
    page.hasMore = offset < *total && shown < *total - offset;
    page.total = *total;
    page.photos = std::move(*rows);
    return page;
}

Result<std::uint64_t> preview_smart_album(db::LibraryDatabase* db, std::string_view rule_json) {
    auto rule = parse_smart_album_rule(rule_json);
    if (!rule) return fail(ErrorCode::invalid_argument, "规则 JSON 无效: {}", rule.error().message);
    if (db == nullptr) return no_db();
    // The number of matching paths, counted without reading them: the editor asks on every change.
    return count_smart_album_matches(*db, *rule, kAlbumCameras);
}

const std::vector<PresetSmartAlbum>& preset_smart_albums() {
    static const std::vector<PresetSmartAlbum> presets = {
        {"最近 30 天", "clock", R"({"conditions":[{"type":"relative_date","days":30}],"match_all":true})"},
        {"收藏", "heart", R"({"conditions":[{"type":"favorite"}],"match_all":true})"},
        {"高分照片", "star", R"({"conditions":[{"type":"rating_min","value":4}],"match_all":true})"},
        {"未评分", "circle", R"({"conditions":[{"type":"rating_max","value":0}],"match_all":true})"},
    };
    return presets;
}

void seed_preset_smart_albums(db::LibraryDatabase* db) {
    if (db == nullptr) return;
    // Start-up and the resume both seed; one at a time, or both would find the table empty.
    static std::mutex seeding;
    std::lock_guard lock(seeding);
    // The unrated preset once read "at least 0 stars", which lists every photo. Its stored rows
    // take the new rule; one the user changed, or a user's own album, keeps its own.
    if (auto mended = db::replace_preset_rule(*db, kOldUnratedRule, preset_smart_albums()[3].rule_json); !mended)
        log::warn(kLog, "[SmartAlbum] 更新预置相册「未评分」的规则失败: {}", mended.error().message);
    else if (*mended > 0)
        log::info(kLog, "[SmartAlbum] 已更新预置相册「未评分」的规则");
    auto existing = db::list_smart_albums(*db);
    // Any row at all (a preset or the user's own) means the library was seeded before.
    if (!existing || !existing->empty()) return;
    for (const auto& preset : preset_smart_albums()) {
        const std::string id = random_uuid_v4();
        if (auto made = db::create_smart_album(*db, id, preset.name, preset.icon, preset.rule_json, true))
            log::info(kLog, "[SmartAlbum] 已创建预置智能相册「{}」", preset.name);
        else
            log::warn(kLog, "[SmartAlbum] 播种预置相册「{}」失败: {}", preset.name, made.error().message);
    }
}

}  // namespace qm::service
