// query_args: the structured arguments of the search, smart-album and duplicate clean-up
// commands: a combined query (free text plus rule conditions), a smart-album rule (also stored
// as the text of `rule_json`), the sort field and direction of a listing, and the user's
// deletion intents per duplicate group.
// A RuleCondition is an object whose "type" word names its kind and whose other keys are that
// kind's fields; sort words come as a string or as an object {"word":null}. Records also take
// the array of their values in declared order. Refusals are the JSON reader's own errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/json_codec.hpp"

namespace qm {

struct DateRangeCondition {
    std::string start;
    std::string end;
    bool operator==(const DateRangeCondition&) const = default;
};
struct YearCondition {
    std::uint32_t year = 0;
    bool operator==(const YearCondition&) const = default;
};
struct MonthCondition {
    std::uint32_t year = 0;
    std::uint32_t month = 0;
    bool operator==(const MonthCondition&) const = default;
};
struct RelativeDateCondition {
    std::uint32_t days = 0;
    bool operator==(const RelativeDateCondition&) const = default;
};
struct LocationCondition {
    std::string keyword;
    bool operator==(const LocationCondition&) const = default;
};
struct CameraCondition {
    std::string model;
    bool operator==(const CameraCondition&) const = default;
};
struct TagCondition {
    std::string name;
    bool operator==(const TagCondition&) const = default;
};
struct RatingMinCondition {
    std::uint32_t value = 0;
    bool operator==(const RatingMinCondition&) const = default;
};
// At most `value` stars; 0 is the photos nobody rated.
struct RatingMaxCondition {
    std::uint32_t value = 0;
    bool operator==(const RatingMaxCondition&) const = default;
};
struct FavoriteCondition {
    bool operator==(const FavoriteCondition&) const = default;
};
struct ColorCondition {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    double tolerance = 0;
    bool operator==(const ColorCondition&) const = default;
};

// Alternative order is the order of the kind words in kRuleConditionKinds.
using RuleCondition = std::variant<DateRangeCondition, YearCondition, MonthCondition, RelativeDateCondition,
                                   LocationCondition, CameraCondition, TagCondition, RatingMinCondition,
                                   FavoriteCondition, ColorCondition, RatingMaxCondition>;

inline constexpr std::string_view kRuleConditionKinds[] = {"date_range", "year",       "month",    "relative_date",
                                                            "location",   "camera",     "tag",      "rating_min",
                                                            "favorite",   "color",      "rating_max"};
std::string_view rule_condition_kind(const RuleCondition& condition);  // "date_range", ...

// The `query` argument of composite_search.
struct CompositeQuery {
    std::optional<std::string> semantic;
    std::vector<RuleCondition> filters;
    bool operator==(const CompositeQuery&) const = default;
};

// `ruleJson` and a stored smart album's rule; `match_all` joins the conditions with AND.
struct SmartAlbumRule {
    std::vector<RuleCondition> conditions;
    bool match_all = true;
    bool operator==(const SmartAlbumRule&) const = default;
};

// name: the file's name (ASCII letters in any case), then its folder; path: the whole path.
enum class SortField { datetime, dimensions, path, rating, name };
enum class SortDir { desc, asc };
std::string_view sort_field_word(SortField field);
std::string_view sort_dir_word(SortDir dir);

// One element of verify_dedup_deletions' `intents`; group_type "exact" asks for a byte check.
struct DedupDeleteIntent {
    std::string group_type;
    std::vector<std::string> keep;
    std::vector<std::string> delete_;  // key "delete"
    bool operator==(const DedupDeleteIntent&) const = default;
};

inline const auto& json_schema(json::Tag<DateRangeCondition>) {
    static const auto s = json::record("DateRangeCondition", json::required("start", &DateRangeCondition::start),
                                       json::required("end", &DateRangeCondition::end));
    return s;
}
inline const auto& json_schema(json::Tag<YearCondition>) {
    static const auto s = json::record("YearCondition", json::required("year", &YearCondition::year));
    return s;
}
inline const auto& json_schema(json::Tag<MonthCondition>) {
    static const auto s = json::record("MonthCondition", json::required("year", &MonthCondition::year),
                                       json::required("month", &MonthCondition::month));
    return s;
}
inline const auto& json_schema(json::Tag<RelativeDateCondition>) {
    static const auto s = json::record("RelativeDateCondition", json::required("days", &RelativeDateCondition::days));
    return s;
}
inline const auto& json_schema(json::Tag<LocationCondition>) {
    static const auto s = json::record("LocationCondition", json::required("keyword", &LocationCondition::keyword));
    return s;
}
inline const auto& json_schema(json::Tag<CameraCondition>) {
    static const auto s = json::record("CameraCondition", json::required("model", &CameraCondition::model));
    return s;
}
inline const auto& json_schema(json::Tag<TagCondition>) {
    static const auto s = json::record("TagCondition", json::required("name", &TagCondition::name));
    return s;
}
inline const auto& json_schema(json::Tag<RatingMinCondition>) {
    static const auto s = json::record("RatingMinCondition", json::required("value", &RatingMinCondition::value));
    return s;
}
inline const auto& json_schema(json::Tag<RatingMaxCondition>) {
    static const auto s = json::record("RatingMaxCondition", json::required("value", &RatingMaxCondition::value));
    return s;
}
inline const auto& json_schema(json::Tag<ColorCondition>) {
    using S = ColorCondition;
    static const auto s = json::record("ColorCondition", json::required("r", &S::r), json::required("g", &S::g),
                                       json::required("b", &S::b), json::required("tolerance", &S::tolerance));
    return s;
}

}  // namespace qm

// RuleCondition: read the object's members first (the kind word may stand anywhere), then the
// kind's fields from them. Text puts "type" first, then the fields; the value sorts its keys.
template <>
struct qm::json::Codec<qm::RuleCondition> {
    static Result<void> read(Source& s, RuleCondition& out);
    static void write(Writer& w, const RuleCondition& v);
    static Value to_value(const RuleCondition& v);
};

template <>
struct qm::json::Codec<qm::SortField> {
    static Result<void> read(Source& s, SortField& out);
    static void write(Writer& w, SortField v) { w.string(sort_field_word(v)); }
    static Value to_value(SortField v) { return Value(std::string(sort_field_word(v))); }
};

template <>
struct qm::json::Codec<qm::SortDir> {
    static Result<void> read(Source& s, SortDir& out);
    static void write(Writer& w, SortDir v) { w.string(sort_dir_word(v)); }
    static Value to_value(SortDir v) { return Value(std::string(sort_dir_word(v))); }
};

namespace qm {

inline const auto& json_schema(json::Tag<CompositeQuery>) {
    static const auto s = json::record("CompositeQuery", json::field("semantic", &CompositeQuery::semantic),
                                       json::field("filters", &CompositeQuery::filters));
    return s;
}

inline const auto& json_schema(json::Tag<SmartAlbumRule>) {
    static const auto s = json::record("SmartAlbumRule", json::required("conditions", &SmartAlbumRule::conditions),
                                       json::field("match_all", &SmartAlbumRule::match_all, true));
    return s;
}

inline const auto& json_schema(json::Tag<DedupDeleteIntent>) {
    using S = DedupDeleteIntent;
    static const auto s = json::record("DedupDeleteIntent", json::required("group_type", &S::group_type),
                                       json::required("keep", &S::keep), json::required("delete", &S::delete_));
    return s;
}

// composite_search's `query`: an object or an array; anything else (or no key) is refused.
Result<CompositeQuery> composite_query_from_value(const json::Value& query);
// The text of `ruleJson` or of a stored rule.
Result<SmartAlbumRule> parse_smart_album_rule(std::string_view text);
std::string smart_album_rule_text(const SmartAlbumRule& rule);
// `sort` and `dir` of get_recent_photos: null means none.
Result<std::optional<SortField>> sort_field_from_value(const json::Value& sort);
Result<std::optional<SortDir>> sort_dir_from_value(const json::Value& dir);
Result<std::vector<DedupDeleteIntent>> dedup_intents_from_value(const json::Value& intents);

}  // namespace qm
