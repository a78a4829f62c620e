/*
 * Filters behaviour events before they are stored, answers search suggestions, and clears or thins
 * out the stored data. The database calls do the actual work; this layer adds the event whitelist,
 * the defaults and limits, and the order of the upkeep steps. Callers pass in the database and the
 * time, so nothing is held between calls.
 */
#include "service/usage/behaviour_records.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "core/log/logger.hpp"
#include "db/behaviour_events.hpp"
#include "db/search_suggestions.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::behavior";

// The size is written out by hand: a list shorter than 12 would be padded with empty names, and an
// empty event would then pass.
constexpr std::array<std::string_view, 12> kWhitelist{
    "tag_add",       "tag_remove",    "photo_view",   "rating_set",      "undo_delete",   "search_query",
    "search_click",  "album_create",  "filter_apply", "delete_photos",   "favorite_toggle", "album_add_photos"};

// Compact, object keys in byte order (the tree sorts them); "{}" for none or what cannot be written.
std::string detail_text(const json::Value& detail) {
    if (detail.is_null()) return "{}";
    try {
        return detail.dump();
    } catch (const std::exception&) {
        return "{}";
    }
}

}  // namespace

bool behavior_event_allowed(std::string_view event) {
    return std::find(kWhitelist.begin(), kWhitelist.end(), event) != kWhitelist.end();
}

std::int64_t unix_now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 gives 0, not a negative time.
    return std::max<std::int64_t>(ms, 0);
}

Result<std::size_t> store_behavior_events(db::LibraryDatabase* db, const std::vector<BehaviorEventIn>& events,
                                          std::int64_t now_ms) {
    // Tested before the database, so an empty batch succeeds with 0 even when db is null.
    if (events.empty()) return 0;
    if (db == nullptr) return fail_text("DB 未初始化");
    std::vector<db::BehaviorEvent> rows;
    rows.reserve(events.size());
    for (const auto& e : events) {
        // An unknown name drops that event alone; the others in the batch still go to the
        // database.
        if (!behavior_event_allowed(e.event)) {
            log::warn(kLog, "[Behavior] 拒绝未白名单事件: {}", e.event);
            continue;
        }
        rows.push_back({e.event, e.target, e.ts.value_or(now_ms), detail_text(e.detail)});
    }
    return db::record_behavior_events(*db, rows);
}

Result<std::vector<BehaviorSuggestion>> suggest_from_behavior(db::LibraryDatabase* db, std::string_view prefix,
                                                              std::optional<std::uint64_t> limit) {
    if (db == nullptr) return fail_text("DB 未初始化");
    // No limit means 6, and a given one is capped: 40 becomes 12. A limit of 0 is answered with an
    // empty list, without a query.
    const std::uint64_t effective = limit ? std::min<std::uint64_t>(*limit, 12) : 6;
    if (effective == 0) return std::vector<BehaviorSuggestion>{};
    return db::search_suggestions(*db, prefix, effective);
}

Result<void> clear_behavior_data(db::LibraryDatabase* db) {
    if (db == nullptr) return fail_text("DB 未初始化");
    return db::clear_behavior_tables(*db);
}

void behavior_maintenance(db::LibraryDatabase* db, std::int64_t now_ms) {
    if (db == nullptr) return;
    auto distilled = db::distill_behavior_if_due(*db, now_ms, kDistillIntervalMs);
    if (!distilled) {
        log::warn(kLog, "[Behavior] 蒸馏失败: {}", distilled.error().message);
        return;
    }
    // Pruning runs only in a call where distilling succeeded and did not report false, so old
    // events are not removed ahead of it; a failed distil has already returned above.
    if (!*distilled) return;
    auto pruned = db::prune_behavior_events(*db, now_ms);
    if (!pruned) log::warn(kLog, "[Behavior] 滚动清理失败: {}", pruned.error().message);
    else if (*pruned > 0) log::warn(kLog, "[Behavior] 滚动清理 {} 条过期事件", *pruned);
}

}  // namespace qm::service
