#include "service/albums/smart_album_rules.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "db/colour_cells.hpp"
#include "db/photo_listing.hpp"
#include "db/sql/sql_query.hpp"
#include "platform/local_time.hpp"

namespace qm::service {
namespace {

using db::SqlCondition;
using core::SqlValue;

// The calendar the dates are written in (proleptic Gregorian) reaches these years.
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

struct Ymd {
    std::int64_t y = 0;
    unsigned m = 1;
    unsigned d = 1;
};

bool leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

bool in_calendar(std::int64_t y) { return y >= kMinYear && y <= kMaxYear; }

// Four digits zero-padded; a sign before years outside 0..9999.
std::string format_ymd(const Ymd& d) {
    if (d.y >= 0 && d.y <= 9999 && d.m <= 99 && d.d <= 99) {
        // The stored dates' own form, laid out without a format pass: every range filter makes two.
        const auto digit = [](unsigned v) { return static_cast<char>('0' + v % 10); };
        const auto y = static_cast<unsigned>(d.y);
        const char text[10] = {digit(y / 1000), digit(y / 100), digit(y / 10), digit(y), '-',
                               digit(d.m / 10), digit(d.m),     '-',          digit(d.d / 10), digit(d.d)};
        return std::string(text, sizeof text);
    }
    std::string year;
    if (d.y < 0) year = fmt::format("-{:04}", -d.y);
    else if (d.y > 9999) year = fmt::format("+{}", d.y);
    else year = fmt::format("{:04}", d.y);
    return fmt::format("{}-{:02}-{:02}", year, d.m, d.d);
}

// Digits with an optional leading sign ('-' only when allowed), the whole text.
template <class T>
std::optional<T> parse_decimal(std::string_view text, bool allow_minus) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if constexpr (std::is_signed_v<T>) {
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + (negative ? 1u : 0u)) return std::nullopt;
        return negative ? static_cast<T>(-static_cast<std::int64_t>(v)) : static_cast<T>(v);
    } else {
        if (v > std::numeric_limits<T>::max()) return std::nullopt;
        return static_cast<T>(v);
    }
}

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// "%Y-%m-%d": a year of one to four digits (any number of digits after a sign), month and day of
// one or two digits, nothing after the day; the date must exist.
std::optional<Ymd> parse_full_date(std::string_view text) {
    std::size_t i = 0;
    auto digits = [&](std::size_t max) {
        const std::size_t from = i;
        while (i < text.size() && i - from < max && text[i] >= '0' && text[i] <= '9') ++i;
        return text.substr(from, i - from);
    };
    bool negative = false;
    std::string_view year;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
        year = digits(std::numeric_limits<std::size_t>::max());
    } else {
        year = digits(4);
    }
    if (year.empty() || i >= text.size() || text[i] != '-') return std::nullopt;
    ++i;
    const auto month = digits(2);
    if (month.empty() || i >= text.size() || text[i] != '-') return std::nullopt;
    ++i;
    const auto day = digits(2);
    if (day.empty() || i != text.size()) return std::nullopt;
    auto y = parse_decimal<std::int64_t>(year, false);
    auto m = parse_decimal<unsigned>(month, false);
    auto d = parse_decimal<unsigned>(day, false);
    if (!y || !m || !d) return std::nullopt;
    const std::int64_t year_value = negative ? -*y : *y;
    if (!in_calendar(year_value) || *m < 1 || *m > 12 || *d < 1 || *d > days_in_month(year_value, *m))
        return std::nullopt;
    return Ymd{year_value, *m, *d};
}

std::optional<Ymd> next_day(Ymd d) {
    if (d.d < days_in_month(d.y, d.m)) return Ymd{d.y, d.m, d.d + 1};
    if (d.m < 12) return Ymd{d.y, d.m + 1, 1};
    if (d.y + 1 > kMaxYear) return std::nullopt;
    return Ymd{d.y + 1, 1, 1};
}

// Days since 1970-01-01 to the civil date (H. Hinnant's algorithm), any int64 range we need.
Ymd civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return Ymd{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

DateRangeBounds date_range_bounds(std::string_view start, std::string_view end) {
    DateRangeBounds out;
    out.start.reserve(start.size() + 12);
    out.start.append(start).append(start.size() == 7 ? "-01 00:00:00" : " 00:00:00");
    std::optional<Ymd> following;
    if (end.size() == 7) {
        // A year and month such as 2024-03 (the separator is not looked at).
        if (!continuation_byte(end[4]) && !continuation_byte(end[5])) {
            auto y = parse_decimal<std::int32_t>(end.substr(0, 4), true);
            auto m = parse_decimal<std::uint32_t>(end.substr(5, 2), false);
            if (y && m && *m >= 1 && *m <= 12)
                following = *m == 12 ? Ymd{*y + 1, 1, 1} : Ymd{*y, *m + 1, 1};
        }
    } else if (auto date = parse_full_date(end)) {
        following = next_day(*date);
    }
    if (following && following->y > 9999) {
        // Stored dates have four-digit years and "+10000-…" sorts before all of them: a range
        // that runs past 9999 ends with the last second of 9999, kept.
        out.end = "9999-12-31 23:59:59";
    } else if (following) {
        out.end = format_ymd(*following) + " 00:00:00";
        out.end_exclusive = true;
    } else {
        out.end = fmt::format("{} 23:59:59", end);
    }
    return out;
}

std::string relative_date_cutoff(std::uint32_t days, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const std::int64_t now_s = duration_cast<seconds>(now.time_since_epoch()).count();
    const std::int64_t cutoff = now_s - static_cast<std::int64_t>(days) * 86'400;
    // Instants a system_clock time point can hold go through the time zone rules; older ones
    // take the offset in force at the oldest representable instant.
    constexpr std::int64_t kReach = duration_cast<seconds>(system_clock::duration::max()).count() - 86'400;
    std::int64_t local_s = 0;
    if (cutoff > -kReach && cutoff < kReach) {
        const auto local = platform::to_local(system_clock::time_point(seconds(cutoff)));
        if (!in_calendar(local.year)) return {};
        return format_ymd(Ymd{local.year, static_cast<unsigned>(local.month), static_cast<unsigned>(local.day)});
    }
    local_s = cutoff + platform::utc_offset_seconds(system_clock::time_point(seconds(-kReach)));
    const Ymd date = civil_from_days(floor_div(local_s, 86'400));
    if (!in_calendar(date.y)) return {};
    return format_ymd(date);
}

namespace {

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

// A colour's place where hue counts: its chroma plane (a from red to cyan, b from blue to
// green, the hexagon of the colour wheel flattened) and its lightness. Distances in RGB put a
// saturated blue (32,48,208) 106 away from the Blue swatch (52,152,219) while a grey stood
// nearer; here hue and saturation count fully and lightness half, so the photos a person calls
// blue are the swatch's, whatever their shade, and greys are not. A colour without hue (a grey,
// black, white) is told from the others by its lightness alone, which then counts fully.
struct ChromaPoint {
    double a, b, chroma, lightness;
};
ChromaPoint chroma_point(double r, double g, double b) {
    const double x = r - (g + b) / 2.0, y = 0.8660254037844386 * (g - b);
    return {x, y, std::sqrt(x * x + y * y), (r + g + b) / 3.0};
}

// d² = (w ΔL)² + Δa² + Δb² (the chroma distance ΔC² + ΔH² without its roots), w from 1 (no
// chroma) down to ½ (chroma 60 and more); within the tolerance (squared, so a negative one counts
// as its size). The photo's point is read in the whole steps its cell is cut from (2a, b / (√3/2),
// 3L), from the colour the cell index holds; the condition's is bound.
constexpr db::SqlFragment kColourDistance(
    "? * ((c.r + c.g + c.b) / 3.0 - ?) * ((c.r + c.g + c.b) / 3.0 - ?) + "
    "((2 * c.r - c.g - c.b) / 2.0 - ?) * ((2 * c.r - c.g - c.b) / 2.0 - ?) + "
    "(0.8660254037844386 * (c.g - c.b) - ?) * (0.8660254037844386 * (c.g - c.b) - ?) <= ? * ? + 1e-9");

double lightness_weight(const ChromaPoint& p) { return 0.5 + 0.5 * std::max(0.0, 1.0 - p.chroma / 60.0); }

void append_colour_distance(SqlCondition& condition, std::vector<core::SqlValue>& v, const ColorCondition& k) {
    const ChromaPoint p = chroma_point(k.r, k.g, k.b);
    const double w = lightness_weight(p);
    condition.append(kColourDistance);
    for (double x : {w * w, p.lightness, p.lightness, p.a, p.a, p.b, p.b}) v.emplace_back(x);
    v.emplace_back(k.tolerance);
    v.emplace_back(k.tolerance);
}

// The colour rows (c) of the cells the tolerance reaches (db/colour_cells), from the runs of cell
// numbers in j (json_each, bound just before): a cell wholly within the tolerance takes its rows
// unmeasured (its runs come first, up to the bound count), a cell on its edge only those the
// distance takes. Every column read is in idx_photo_colors_cell.
void append_colour_cells_test(SqlCondition& condition, std::vector<core::SqlValue>& v, const ColorCondition& k) {
    const ChromaPoint p = chroma_point(k.r, k.g, k.b);
    const db::ColourCellRuns runs = db::colour_cell_ranges({p.a, p.b, p.lightness, lightness_weight(p), k.tolerance});
    v.emplace_back(runs.json);
    condition.append("c.cell BETWEEN j.value ->> 0 AND j.value ->> 1 AND (j.key < ? OR ");
    v.emplace_back(runs.within);
    append_colour_distance(condition, v, k);
    condition.append(")");
}

// `by_path`: the photos of the colour rows the cells and the distance take, found by the
// photo ids those rows carry (a rowid each: at a million photos, the Red swatch and a rating,
// 0.95 -> 0.21 s against finding them by path); else a test made for each photo, which reads its
// one colour row by path.
void append_colour_test(SqlCondition& condition, std::vector<core::SqlValue>& v, const ColorCondition& k,
                        bool by_path) {
    if (by_path) {
        condition.append("photos.id IN (SELECT c.photo_id FROM json_each(?) j, photo_colors c WHERE ");
        append_colour_cells_test(condition, v, k);
    } else {
        condition.append("EXISTS (SELECT 1 FROM photo_colors c WHERE c.path = photos.path AND ");
        append_colour_distance(condition, v, k);
    }
    condition.append(")");
}

bool colours_alone(const SmartAlbumRule& rule) {
    return !rule.conditions.empty() && std::ranges::all_of(rule.conditions, [](const RuleCondition& c) {
               return std::holds_alternative<ColorCondition>(c);
           });
}

// A rule of colour conditions alone, over the colour rows only: each row of a photo holds the
// photo's id and date (schema step 28), and a photo has one colour row, so its conditions joined
// by AND test the same row (the first condition's cells find it, the others measure it) and joined
// by OR are the union of their rows. Every column read is in idx_photo_colors_cell: the listing
// and the count read runs of it and no table row.
constexpr db::SqlFragment kColourRows(
    "SELECT c.datetime, c.photo_id FROM json_each(?) j, photo_colors c WHERE c.photo_id IS NOT NULL AND ");

RuleSql colour_rows_sql(const SmartAlbumRule& rule) {
    RuleSql out;
    SqlCondition sql(kColourRows);
    bool first = true;
    for (const RuleCondition& c : rule.conditions) {
        const auto& colour = std::get<ColorCondition>(c);
        if (!first && rule.match_all) {
            sql.append(" AND ");
            append_colour_distance(sql, out.values, colour);
            continue;
        }
        if (!first) sql.append(" UNION ").append(kColourRows);
        first = false;
        append_colour_cells_test(sql, out.values, colour);
    }
    out.condition = std::move(sql);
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
