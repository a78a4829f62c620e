#include "records/query_args.hpp"

#include <array>
#include <map>
#include <type_traits>
#include <utility>

namespace qm {

namespace {

constexpr std::string_view kSortFields[] = {"datetime", "dimensions", "path", "rating", "name"};
constexpr std::string_view kSortDirs[] = {"desc", "asc"};

// A variant word as a string, or as an object holding that word as its only key with null.
template <class Enum, std::size_t N>
Result<void> read_unit_variant(json::Source& s, Enum& out, const std::string_view (&words)[N],
                               std::string_view name, Error (*unknown)(json::Source&, std::string_view)) {
    auto kind = s.peek();
    if (!kind) return std::unexpected(kind.error());
    std::string word;
    if (*kind == json::Kind::string) {
        auto v = s.read_string();
        if (!v) return std::unexpected(v.error());
        word = std::move(*v);
    } else if (*kind == json::Kind::object) {
        if (auto r = s.begin_object(); !r) return r;
        auto more = s.next_key(word);
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::unexpected(s.error(fmt::format("invalid type: map, expected enum {}", name)));
        bool known = false;
        for (auto w : words) known = known || w == word;
        if (!known) return std::unexpected(unknown(s, word));
        auto value_kind = s.peek();
        if (!value_kind) return std::unexpected(value_kind.error());
        if (*value_kind != json::Kind::null) return std::unexpected(json::invalid_type(s, "unit variant"));
        if (auto r = s.read_null(); !r) return r;
        std::string extra;
        auto again = s.next_key(extra);
        if (!again) return std::unexpected(again.error());
        if (*again) return std::unexpected(s.error(fmt::format("invalid type: map, expected enum {}", name)));
    } else {
        return std::unexpected(json::invalid_type(s, fmt::format("enum {}", name)));
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (words[i] == word) {
            out = static_cast<Enum>(i);
            return {};
        }
    }
    return std::unexpected(unknown(s, word));
}

Error unknown_sort_field(json::Source& s, std::string_view got) {
    return json::unknown_variant(s, got, {"datetime", "dimensions", "path", "rating", "name"});
}
Error unknown_sort_dir(json::Source& s, std::string_view got) {
    return json::unknown_variant(s, got, {"desc", "asc"});
}
Error unknown_condition_kind(json::Source& s, std::string_view got) {
    return json::unknown_variant(s, got,
                                 {"date_range", "year", "month", "relative_date", "location", "camera", "tag",
                                  "rating_min", "favorite", "color", "rating_max"});
}

// The kind's fields from the captured members (all but the kind word). A key repeated in the
// text counts only when it names a field of the kind; its error keeps the place where the repeat
// was met.
template <class Kind>
Result<void> read_kind(json::Source& s, const json::Value& object, const std::map<std::string, Error>& repeats,
                       RuleCondition& out) {
    if constexpr (!std::is_same_v<Kind, FavoriteCondition>) {
        Error repeat;
        bool repeated = false;
        json::detail::for_each_field(json_schema(json::Tag<Kind>{}).fields, [&](const auto& f, std::size_t) {
            if (repeated) return;
            if (auto it = repeats.find(std::string(f.key)); it != repeats.end()) {
                repeat = it->second;
                repeated = true;
            }
        });
        if (repeated) return std::unexpected(repeat);
        auto kind = json::from_value<Kind>(object);
        if (!kind) return std::unexpected(s.error(kind.error().message));  // placed at the condition's end
        out = std::move(*kind);
    } else {
        out = FavoriteCondition{};
    }
    return {};
}

// Names of the kinds in length errors of the positional form, in alternative order.
constexpr std::string_view kConditionNames[] = {"DateRange", "Year",  "Month",     "RelativeDate", "Location",
                                                "Camera",    "Tag",   "RatingMin", "Favorite",     "Color",
                                                "RatingMax"};

// Positional form: the kind word, then the kind's fields in declared order. The length counts
// the elements after the word.
template <class Kind>
Result<void> read_kind_positional(json::Source& s, std::size_t index, RuleCondition& out) {
    Kind kind{};
    if constexpr (!std::is_same_v<Kind, FavoriteCondition>) {
        const auto& fields = json_schema(json::Tag<Kind>{}).fields;
        constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
        Result<void> status;
        json::detail::for_each_field(fields, [&](const auto& f, std::size_t i) {
            if (!status) return;
            auto more = s.next_element();
            if (!more) {
                status = std::unexpected(more.error());
            } else if (!*more) {
                status = std::unexpected(json::invalid_length(
                    s, i, fmt::format("struct variant RuleCondition::{} with {} element{}", kConditionNames[index],
                                      count, count == 1 ? "" : "s")));
            } else {
                status = json::Codec<json::detail::member_t<decltype(f)>>::read(s, kind.*f.member);
            }
        });
        if (!status) return status;
    }
    auto surplus = s.next_element();
    if (!surplus) return std::unexpected(surplus.error());
    if (*surplus) return std::unexpected(s.surplus_elements());
    out = std::move(kind);
    return {};
}

using PositionalReader = Result<void> (*)(json::Source&, std::size_t, RuleCondition&);

template <std::size_t... I>
constexpr std::array<PositionalReader, sizeof...(I)> positional_readers(std::index_sequence<I...>) {
    return {&read_kind_positional<std::variant_alternative_t<I, RuleCondition>>...};
}

Result<void> read_condition_positional(json::Source& s, RuleCondition& out) {
    if (auto r = s.begin_array(); !r) return r;
    auto first = s.next_element();
    if (!first) return std::unexpected(first.error());
    if (!*first) return std::unexpected(json::missing_field(s, "type"));
    auto kind = s.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != json::Kind::string) return std::unexpected(json::invalid_type(s, "variant identifier"));
    auto word = s.read_string();
    if (!word) return std::unexpected(word.error());
    static constexpr auto readers = positional_readers(std::make_index_sequence<std::variant_size_v<RuleCondition>>{});
    for (std::size_t i = 0; i < readers.size(); ++i) {
        if (kRuleConditionKinds[i] == *word) return readers[i](s, i, out);
    }
    return std::unexpected(unknown_condition_kind(s, *word));
}

using KindReader = Result<void> (*)(json::Source&, const json::Value&, const std::map<std::string, Error>&,
                                    RuleCondition&);

template <std::size_t... I>
constexpr std::array<KindReader, sizeof...(I)> kind_readers(std::index_sequence<I...>) {
    return {&read_kind<std::variant_alternative_t<I, RuleCondition>>...};
}

}  // namespace

std::string_view rule_condition_kind(const RuleCondition& condition) { return kRuleConditionKinds[condition.index()]; }
std::string_view sort_field_word(SortField field) { return kSortFields[static_cast<std::size_t>(field)]; }
std::string_view sort_dir_word(SortDir dir) { return kSortDirs[static_cast<std::size_t>(dir)]; }

namespace {

// A kind whose fields are all texts, given as an object of exactly those fields (each a string)
// beside the kind word, is read straight off it: what its reader makes of such an object, without
// a source over the value or a copy of it. Any other object answers false and takes the reader.
template <class Kind>
bool read_texts_in_place(const json::Value& condition, RuleCondition& out) {
    if constexpr (std::is_same_v<Kind, FavoriteCondition>) {
        return false;
    } else {
        const auto& fields = json_schema(json::Tag<Kind>{}).fields;
        constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
        if (condition.size() != count + 1) return false;
        Kind kind{};
        bool read = true;
        json::detail::for_each_field(fields, [&](const auto& f, std::size_t) {
            if constexpr (!std::is_same_v<json::detail::member_t<decltype(f)>, std::string>) {
                read = false;
            } else {
                if (!read) return;
                const auto it = condition.find(f.key);
                if (it == condition.end() || !it->is_string()) {
                    read = false;
                    return;
                }
                kind.*f.member = it->template get_ref<const std::string&>();
            }
        });
        if (read) out = std::move(kind);
        return read;
    }
}

using InPlaceReader = bool (*)(const json::Value&, RuleCondition&);

template <std::size_t... I>
constexpr std::array<InPlaceReader, sizeof...(I)> in_place_readers(std::index_sequence<I...>) {
    return {&read_texts_in_place<std::variant_alternative_t<I, RuleCondition>>...};
}

// The query in its usual form read straight off the parsed value: an object of a string (or
// null) "semantic" and a list of condition objects whose "type" names a kind. A parsed value holds
// each key once, so each condition's kind reads the object as it stands (passing over the kind
// word) with nothing copied out of it first. Anything else, and any condition that does not read,
// answers nothing: the general reader then gives the same query or its error.
std::optional<CompositeQuery> usual_composite_query(const json::Value& query) {
    if (!query.is_object()) return std::nullopt;
    const auto semantic = query.find("semantic");
    const auto filters = query.find("filters");
    if (semantic == query.end() || filters == query.end() || query.size() != 2) return std::nullopt;
    if (!semantic->is_null() && !semantic->is_string()) return std::nullopt;
    if (!filters->is_array()) return std::nullopt;
    static constexpr auto readers = kind_readers(std::make_index_sequence<std::variant_size_v<RuleCondition>>{});
    static constexpr auto in_place = in_place_readers(std::make_index_sequence<std::variant_size_v<RuleCondition>>{});
    static const std::map<std::string, Error> no_repeats;
    CompositeQuery out;
    if (semantic->is_string()) out.semantic = semantic->get_ref<const std::string&>();
    out.filters.reserve(filters->size());
    for (const json::Value& condition : *filters) {
        if (!condition.is_object()) return std::nullopt;
        const auto type = condition.find("type");
        if (type == condition.end() || !type->is_string()) return std::nullopt;
        const auto& word = type->get_ref<const std::string&>();
        std::size_t kind = 0;
        while (kind < readers.size() && kRuleConditionKinds[kind] != word) ++kind;
        if (kind == readers.size()) return std::nullopt;
        RuleCondition& read = out.filters.emplace_back();
        if (in_place[kind](condition, read)) continue;
        auto source = json::value_source(condition);
        if (!readers[kind](*source, condition, no_repeats, read)) return std::nullopt;
    }
    return out;
}

}  // namespace

Result<CompositeQuery> composite_query_from_value(const json::Value& query) {
    if (!query.is_object() && !query.is_array()) {
        auto s = json::value_source(query);
        return std::unexpected(json::invalid_type(*s, "struct CompositeQuery"));
    }
    if (auto usual = usual_composite_query(query)) return std::move(*usual);
    return json::from_value<CompositeQuery>(query);
}

Result<SmartAlbumRule> parse_smart_album_rule(std::string_view text) { return json::parse<SmartAlbumRule>(text); }
std::string smart_album_rule_text(const SmartAlbumRule& rule) { return json::to_text(rule); }

Result<std::optional<SortField>> sort_field_from_value(const json::Value& sort) {
    return json::from_value<std::optional<SortField>>(sort);
}
Result<std::optional<SortDir>> sort_dir_from_value(const json::Value& dir) {
    return json::from_value<std::optional<SortDir>>(dir);
}

Result<std::vector<DedupDeleteIntent>> dedup_intents_from_value(const json::Value& intents) {
    return json::from_value<std::vector<DedupDeleteIntent>>(intents);
}

}  // namespace qm

namespace qm::json {

Result<void> Codec<RuleCondition>::read(Source& s, RuleCondition& out) {
    auto kind = s.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::array) return read_condition_positional(s, out);
    if (*kind != Kind::object) return std::unexpected(invalid_type(s, "internally tagged enum RuleCondition"));
    if (auto r = s.begin_object(); !r) return r;
    // The kind word apart, the other members as the object the kind's reader takes: each value is
    // copied out of the source once.
    std::optional<Value> type;
    Value fields = Value::object();
    std::map<std::string, Error> repeats;
    std::string key;
    while (true) {
        auto more = s.next_key(key);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        const bool is_type = key == "type";
        if (is_type ? type.has_value() : fields.contains(key)) {
            if (is_type) return std::unexpected(duplicate_field(s, key));
            repeats.try_emplace(key, duplicate_field(s, key));
            if (auto r = s.skip(); !r) return r;
            continue;
        }
        auto v = s.read_value();
        if (!v) return std::unexpected(v.error());
        if (is_type) type = std::move(*v);
        else fields.emplace(key, std::move(*v));
    }
    if (!type) return std::unexpected(missing_field(s, "type"));
    if (!type->is_string()) {
        auto at = value_source(*type);
        return std::unexpected(s.error(invalid_type(*at, "variant identifier").message));
    }
    const auto& word = type->get_ref<const std::string&>();
    static constexpr auto readers = kind_readers(std::make_index_sequence<std::variant_size_v<RuleCondition>>{});
    for (std::size_t i = 0; i < readers.size(); ++i) {
        if (kRuleConditionKinds[i] == word) return readers[i](s, fields, repeats, out);
    }
    return std::unexpected(unknown_condition_kind(s, word));
}

Value Codec<RuleCondition>::to_value(const RuleCondition& v) {
    Value object = std::visit(
        [](const auto& c) -> Value {
            using C = std::remove_cvref_t<decltype(c)>;
            if constexpr (std::is_same_v<C, FavoriteCondition>) return Value::object();
            else return json::to_value(c);
        },
        v);
    object["type"] = std::string(rule_condition_kind(v));
    return object;
}

// Text form: the kind word first, then the kind's fields in declared order, as the preset
// rules are written.
void Codec<RuleCondition>::write(Writer& w, const RuleCondition& v) {
    w.begin_object();
    w.key("type");
    w.string(rule_condition_kind(v));
    std::visit(
        [&](const auto& c) {
            using C = std::remove_cvref_t<decltype(c)>;
            if constexpr (!std::is_same_v<C, FavoriteCondition>) {
                detail::for_each_field(json_schema(Tag<C>{}).fields, [&](const auto& f, std::size_t) {
                    w.key(f.key);
                    Codec<detail::member_t<decltype(f)>>::write(w, c.*f.member);
                });
            }
        },
        v);
    w.end_object();
}

Result<void> Codec<SortField>::read(Source& s, SortField& out) {
    return read_unit_variant(s, out, kSortFields, "SortField", &unknown_sort_field);
}

Result<void> Codec<SortDir>::read(Source& s, SortDir& out) {
    return read_unit_variant(s, out, kSortDirs, "SortDir", &unknown_sort_dir);
}

}  // namespace qm::json
