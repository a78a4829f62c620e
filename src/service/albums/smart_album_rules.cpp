#include "service/albums/smart_album_rules.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "db/photo_listing.hpp"
#include "db/sql/sql_query.hpp"
#include "service/albums/smart_album_colours.hpp"

namespace qm::service {
namespace {

using db::SqlCondition;
using core::SqlValue;

// The text with LIKE's wildcards and the escape character taken literally (ESCAPE '\').
std::string like_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// A whole camera name is a key of the camera's (camera, datetime) index; part of one is none.
bool narrows_date_index(const SmartAlbumRule& rule, CameraMatch camera) {
    return rule.match_all && std::ranges::any_of(rule.conditions, [&](const RuleCondition& c) {
               return std::holds_alternative<DateRangeCondition>(c) ||
                      std::holds_alternative<RelativeDateCondition>(c) ||
                      (camera == CameraMatch::whole_name && std::holds_alternative<CameraCondition>(c));
           });
}

// `by_path`: a favourites or tag condition as "photos.path IN (its rows)", which the planner
// answers from those rows through the path index, a colour one as "photos.id IN (its rows' photo
// ids)"; else as a test made for each photo (EXISTS), which keeps the date index's walk for a
// listing newest first.
RuleSql rule_sql(const SmartAlbumRule& rule, CameraMatch camera, std::chrono::system_clock::time_point now,
                 bool by_path) {
    RuleSql out;
    if (rule.conditions.empty()) return out;
    SqlCondition condition("");
    bool first = true;
    for (const RuleCondition& c : rule.conditions) {
        if (!first) condition.append(rule.match_all ? db::SqlFragment(" AND ") : db::SqlFragment(" OR "));
        first = false;
        std::visit(
            [&](const auto& k) {
                using K = std::remove_cvref_t<decltype(k)>;
                auto& v = out.values;
                if constexpr (std::is_same_v<K, DateRangeCondition>) {
                    auto bounds = date_range_bounds(k.start, k.end);
                    condition.append(bounds.end_exclusive ? db::SqlFragment("datetime >= ? AND datetime < ?")
                                                          : db::SqlFragment("datetime >= ? AND datetime <= ?"));
                    v.emplace_back(std::move(bounds.start));
                    v.emplace_back(std::move(bounds.end));
                } else if constexpr (std::is_same_v<K, YearCondition>) {
                    condition.append("datetime LIKE ?");
                    v.emplace_back(fmt::format("{}-%", k.year));
                } else if constexpr (std::is_same_v<K, MonthCondition>) {
                    condition.append("datetime LIKE ?");
                    v.emplace_back(fmt::format("{:04}-{:02}-%", k.year, k.month));
                } else if constexpr (std::is_same_v<K, RelativeDateCondition>) {
                    condition.append("datetime >= ?");
                    v.emplace_back(relative_date_cutoff(k.days, now));
                } else if constexpr (std::is_same_v<K, LocationCondition>) {
                    // Part of a name, tested on the distinct places (photo_place_counts): their
                    // photos are looked up in the place index, not every photo's place read.
                    condition.append(
                        "(location, location_district) IN (SELECT location, location_district FROM photo_place_counts "
                        "WHERE location LIKE ? OR location_district LIKE ?)");
                    const std::string pattern = fmt::format("%{}%", k.keyword);
                    v.emplace_back(pattern);
                    v.emplace_back(pattern);
                } else if constexpr (std::is_same_v<K, CameraCondition>) {
                    if (camera == CameraMatch::whole_name) {
                        condition.append("camera = ?");
                        v.emplace_back(k.model);
                    } else {
                        condition.append("camera LIKE ? ESCAPE '\\'");
                        v.emplace_back(fmt::format("%{}%", like_literal(k.model)));
                    }
                } else if constexpr (std::is_same_v<K, TagCondition>) {
                    condition.append(by_path ? db::SqlFragment("photos.path IN (SELECT t.path FROM tags t WHERE t.name = ?)")
                                             : db::SqlFragment("EXISTS (SELECT 1 FROM tags t WHERE t.path = photos.path AND t.name = ?)"));
                    v.emplace_back(k.name);
                } else if constexpr (std::is_same_v<K, RatingMinCondition>) {
                    condition.append("rating >= ?");
                    v.emplace_back(static_cast<std::int64_t>(k.value));
                } else if constexpr (std::is_same_v<K, RatingMaxCondition>) {
                    condition.append("rating <= ?");
                    v.emplace_back(static_cast<std::int64_t>(k.value));
                } else if constexpr (std::is_same_v<K, FavoriteCondition>) {
                    // A NULL among the favourites makes no "IN" true: the conditions are only
                    // joined by AND and OR, where that NULL counts as false.
                    condition.append(by_path ? db::SqlFragment("photos.path IN (SELECT f.path FROM favorites f)")
                                             : db::SqlFragment("EXISTS (SELECT 1 FROM favorites f WHERE f.path = photos.path)"));
                } else {
                    static_assert(std::is_same_v<K, ColorCondition>);
                    append_colour_test(condition, v, k, by_path);
                }
            },
            c);
    }
    out.condition = std::move(condition);
    return out;
}

}  // namespace

RuleSql rule_to_sql(const SmartAlbumRule& rule, std::chrono::system_clock::time_point now) {
    return rule_to_sql(rule, CameraMatch::whole_name, now);
}

RuleSql rule_to_sql(const SmartAlbumRule& rule, CameraMatch camera, std::chrono::system_clock::time_point now) {
    return rule_sql(rule, camera, now, false);
}

RuleSql rule_to_count_sql(const SmartAlbumRule& rule, CameraMatch camera, std::chrono::system_clock::time_point now) {
    return rule_sql(rule, camera, now, true);
}

RuleSql rule_to_listing_sql(const SmartAlbumRule& rule, CameraMatch camera, std::chrono::system_clock::time_point now) {
    return rule_sql(rule, camera, now, !narrows_date_index(rule, camera));
}

namespace {

constexpr db::SqlFragment kWalkDateIndex(" ORDER BY datetime DESC");
// The datetime index lists equal dates by row; the sort keeps that order.
constexpr db::SqlFragment kSortMatches(" ORDER BY +datetime DESC, id DESC");
// Photos a page may always look up on the datetime index; beyond that it walks only while it
// looks up fewer photos than the sort would read matches.
constexpr double kPageWalkBudget = 20'000;

}  // namespace

db::SqlFragment newest_first_order(const SmartAlbumRule& rule, CameraMatch camera) {
    return narrows_date_index(rule, camera) ? kWalkDateIndex : kSortMatches;
}

db::SqlFragment page_order(const SmartAlbumRule& rule, std::uint64_t offset, std::uint64_t limit,
                           std::uint64_t matches, std::uint64_t photos, CameraMatch camera) {
    if (narrows_date_index(rule, camera)) return kWalkDateIndex;
    if (matches == 0) return kSortMatches;  // a walk would read the whole index to find nothing
    const double looked_up =
        (static_cast<double>(offset) + static_cast<double>(limit)) * static_cast<double>(photos) / static_cast<double>(matches);
    return looked_up <= std::max(kPageWalkBudget, static_cast<double>(matches)) ? kWalkDateIndex : kSortMatches;
}

Result<std::vector<std::string>> query_smart_album_paths(db::LibraryDatabase* db, const SmartAlbumRule& rule,
                                                         PathOrder order, CameraMatch camera) {
    if (db == nullptr) return fail_text("数据库未初始化");
    const RuleSql sql = order == PathOrder::newest_first ? rule_to_listing_sql(rule, camera) : rule_to_count_sql(rule, camera);
    SqlCondition statement("SELECT path FROM photos WHERE ");
    statement.append(sql.condition);
    if (order == PathOrder::newest_first) statement.append(newest_first_order(rule, camera));
    return db::query_paths_by_sql(*db, statement, sql.values);
}

namespace {

// A match's date (its place in one text of every date read) and photo id.
struct DatedId {
    std::size_t date_at, date_size;
    std::int64_t id;
};

// "YYYY-MM-DD HH:MM:SS", the form stored dates take, as a number that orders as the text does
// (its fourteen digits, plus one), an empty date as 0; none for any other text.
std::optional<std::uint64_t> stored_date_number(std::string_view date) {
    if (date.empty()) return 0;
    if (date.size() != 19) return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < date.size(); ++i) {
        const char c = date[i];
        const char separator = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '\0';
        if (separator != '\0') {
            if (c != separator) return std::nullopt;
        } else if (c >= '0' && c <= '9') {
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        } else {
            return std::nullopt;
        }
    }
    return n + 1;
}

// ORDER BY datetime DESC, id DESC: the dates compared byte by byte, as SQLite's BINARY collation
// compares them (an empty date last), equal dates the newest row first. Dates all of the stored
// form are compared as numbers (143k matches: about 12 ms against 30-45 ms as texts).
std::vector<std::int64_t> ids_newest_first(std::vector<DatedId>& matches, std::string_view dates) {
    const auto date_of = [&](const DatedId& m) { return dates.substr(m.date_at, m.date_size); };
    std::vector<std::int64_t> ids;
    ids.reserve(matches.size());
    std::vector<std::pair<std::uint64_t, std::int64_t>> numbered;
    numbered.reserve(matches.size());
    for (const DatedId& m : matches) {
        const auto number = stored_date_number(date_of(m));
        if (!number) break;
        numbered.emplace_back(*number, m.id);
    }
    if (numbered.size() == matches.size()) {
        std::ranges::sort(numbered, std::greater<>());
        for (const auto& [date, id] : numbered) ids.push_back(id);
        return ids;
    }
    std::ranges::sort(matches, [&](const DatedId& a, const DatedId& b) {
        const int by_date = date_of(a).compare(date_of(b));
        return by_date != 0 ? by_date > 0 : a.id > b.id;
    });
    for (const DatedId& m : matches) ids.push_back(m.id);
    return ids;
}

// `inner`'s condition between `head` and `tail`, its values kept.
RuleSql around(db::SqlFragment head, RuleSql inner, db::SqlFragment tail) {
    RuleSql out{SqlCondition(head), std::move(inner.values)};
    out.condition.append(inner.condition).append(tail);
    return out;
}

}  // namespace

RuleSql match_ids_sql(const SmartAlbumRule& rule) {
    if (colours_alone(rule))
        return around("SELECT photo_id FROM (", colour_rows_sql(rule), ") ORDER BY datetime DESC, photo_id DESC");
    return around("SELECT id FROM photos WHERE ", rule_to_listing_sql(rule), newest_first_order(rule));
}

Result<std::vector<std::int64_t>> query_smart_album_ids(db::LibraryDatabase& db, const SmartAlbumRule& rule) {
    if (!colours_alone(rule)) {
        const RuleSql sql = match_ids_sql(rule);
        return db::query_ids_by_sql(db, sql.condition, sql.values);
    }
    // The colour rows' dates and ids in no order, sorted here: SQLite's sort of some hundred
    // thousand of them took as long again as their read.
    const RuleSql sql = colour_rows_sql(rule);
    std::string dates;
    std::vector<DatedId> matches;
    {
        auto conn = db.lock_reader();  // a filter's matches: never behind a batch's write
        if (!conn) return std::unexpected(conn.error());
        auto stmt = db::prepare_read_query(*conn, sql.condition, sql.values);
        if (!stmt) return std::unexpected(stmt.error());
        auto walked = core::for_each_row(*stmt, [&](const core::Statement& s) -> Result<void> {
            auto date = s.column_text_view(0);
            if (!date) return std::unexpected(date.error());
            auto id = s.column_int(1);
            if (!id) return std::unexpected(id.error());
            matches.push_back({dates.size(), date->size(), *id});
            dates.append(*date);
            return {};
        });
        if (!walked) return std::unexpected(walked.error());
    }
    return ids_newest_first(matches, dates);
}

RuleSql match_count_sql(const SmartAlbumRule& rule, CameraMatch camera) {
    if (colours_alone(rule)) return around("SELECT COUNT(*) FROM (", colour_rows_sql(rule), ")");
    return around("SELECT COUNT(*) FROM photos WHERE ", rule_to_count_sql(rule, camera), "");
}

Result<std::uint64_t> count_smart_album_matches(db::LibraryDatabase& db, const SmartAlbumRule& rule,
                                                CameraMatch camera) {
    const RuleSql sql = match_count_sql(rule, camera);
    auto count = db::count_by_sql(db, sql.condition, sql.values);
    if (!count) return std::unexpected(count.error());
    return static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0));
}

Result<std::vector<PhotoRow>> query_smart_album_rows(db::LibraryDatabase& db, const SmartAlbumRule& rule,
                                                     std::int64_t offset, std::int64_t limit, db::SqlFragment order,
                                                     CameraMatch camera) {
    const RuleSql sql = rule_to_sql(rule, camera);
    return db::query_photo_rows_by_sql(db, sql.condition, sql.values, offset, limit, order);
}

}  // namespace qm::service
