// json_codec: the JSON forms of records, declared once per record as a field list.
//
//   struct FailedEp { std::string ep; std::uint64_t at = 0; };
//   inline const auto& json_schema(json::Tag<FailedEp>) {       // found by ADL, beside the record
//       static const auto s = json::record("FailedEp",
//           json::required("ep", &FailedEp::ep), json::required("at", &FailedEp::at));
//       return s;
//   }
//
// Field kinds: `required` (a missing key fails: "missing field `ep`"), `field` (a missing key
// keeps the default-constructed member, or takes the value given as third argument), and
// `omit_absent` (an optional member left out when absent; `field` writes absent optionals as
// null). Optionals accept null; nothing else does. `within(&Rec::part, field(...))` puts a field
// of a record composed into Rec among Rec's own members, so the composition leaves the form flat.
//
// Forms of one record:
//   to_text / to_pretty_text  fields in declared order; f32 as its shortest float32 text
//   to_value                  a Value tree: keys sorted by byte, f32 widened to f64
//   parse<T>(text)            strict text reader (json_reader.hpp); repeated known key fails
//   from_value<T>(value)      the same rules over a parsed tree
// Readers take a record as an object (members in any order, unknown keys skipped with their
// value) or as an array of its field values in declared order (a shorter array takes the
// defaults, a required field beyond its end fails "invalid length ..."). A failed read
// returns one error and no partial record. Writers never fail. Codec<T> may be specialised
// for types the field kinds do not cover. An enum whose values are words declares them once,
// in value order, beside the enum: `std::span<const std::string_view> json_words(Tag<E>)`
// (found by ADL); it is then written as its word and read from one (another word fails
// "unknown variant"); enum_of_word reads one from text that came another way.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "records/json_reader.hpp"
#include "records/json_writer.hpp"

namespace qm::json {

template <class T>
struct Tag {};

inline constexpr std::size_t kKeyBlock = 32;  // see Field::key_block
namespace detail {
inline std::array<char, kKeyBlock> key_block(std::string_view quoted_key) {
    std::array<char, kKeyBlock> block{};
    if (quoted_key.size() <= kKeyBlock) quoted_key.copy(block.data(), quoted_key.size());
    return block;
}
}  // namespace detail

// `Part`: the record that holds the member, when it is one composed into Rec (see `within`).
template <class Rec, class M, class Part = Rec>
struct Field {
    using member_type = M;
    std::string_view key;
    M Part::*member;
    bool required = false;
    std::optional<M> missing;  // assigned when the key is missing
    bool omit_absent = false;
    std::string quoted_key;  // the key as Writer::quoted_key takes it (json::key_text), made once with the schema
    // The same in a block of fixed size, which a record written at once copies whole (no length
    // to branch on); unused for a key longer than the block.
    std::array<char, kKeyBlock> key_block = detail::key_block(quoted_key);
    Part Rec::*part = nullptr;  // unused when Part is Rec

    const M& of(const Rec& r) const {
        if constexpr (std::is_same_v<Part, Rec>) return r.*member;
        else return (r.*part).*member;
    }
    M& of(Rec& r) const {
        if constexpr (std::is_same_v<Part, Rec>) return r.*member;
        else return (r.*part).*member;
    }
};

namespace detail {
template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

template <class M>
constexpr bool is_text = std::is_same_v<M, std::string> || std::is_same_v<M, std::string_view>;

// The most a member's value takes in a record written at once (see write_at_once), beside the
// bytes of its text: a text's quotes, null, or a number at its longest.
template <class M>
constexpr std::size_t value_room() {
    if constexpr (is_optional<M>::value) return std::max<std::size_t>(4, value_room<typename M::value_type>());
    else if constexpr (is_text<M>) return 2;
    else return kNumberRoom;
}
}  // namespace detail

template <class Rec, class... F>
struct Schema {
    std::string_view name;
    std::tuple<F...> fields;
    // What a record written at once takes at most beside the bytes of its texts: its braces, its
    // keys and each value's room. Summed once with the schema, not at every record.
    std::size_t room = 0;
};

template <class Rec, class... M, class... P>
Schema<Rec, Field<Rec, M, P>...> record(std::string_view name, Field<Rec, M, P>... fields) {
    // The last key's block may reach past the room of its member and the closing brace.
    const std::size_t room =
        (std::size_t{2 + kKeyBlock} + ... + (fields.quoted_key.size() + detail::value_room<M>()));
    return {name, {std::move(fields)...}, room};
}

template <class Rec, class M>
Field<Rec, M> field(std::string_view key, M Rec::*member) {
    return {key, member, false, std::nullopt, false, key_text(key)};
}

template <class Rec, class M, class V>
Field<Rec, M> field(std::string_view key, M Rec::*member, V&& missing) {
    return {key, member, false, M(std::forward<V>(missing)), false, key_text(key)};
}

template <class Rec, class M>
Field<Rec, M> required(std::string_view key, M Rec::*member) {
    return {key, member, true, std::nullopt, false, key_text(key)};
}

template <class Rec, class M>
Field<Rec, std::optional<M>> omit_absent(std::string_view key, std::optional<M> Rec::*member) {
    return {key, member, false, std::nullopt, true, key_text(key)};
}

// A field of a record composed into Rec, read and written among Rec's own members: the composed
// record's fields stand in the form of its holder, which stays flat.
template <class Rec, class Part, class M>
Field<Rec, M, Part> within(Part Rec::*part, Field<Part, M> f) {
    Field<Rec, M, Part> out{f.key, f.member, f.required, std::move(f.missing), f.omit_absent, std::move(f.quoted_key)};
    out.part = part;
    return out;
}

template <class T>
concept Described = requires { json_schema(Tag<T>{}); };

// Codec<T>: static Result<void> read(Source&, T&) (peek, then read or fail with the error
// helpers of json_reader.hpp), void write(Writer&, const T&) and Value to_value(const T&).
// Provided for bool, integers, float, double, std::string, Value, std::optional, std::vector,
// std::map<std::string, T> and every Described record, and for writing only std::span<const T>
// and std::string_view;
// specialise it for anything else.
template <class T>
struct Codec;

// Scalar readers behind the codecs; each refuses other JSON types with the invalid-type text.
Result<bool> read_bool(Source& s);
Result<std::string> read_string(Source& s);
Result<std::uint64_t> read_unsigned(Source& s, std::uint64_t max, std::string_view name);
Result<std::int64_t> read_signed(Source& s, std::int64_t min, std::int64_t max, std::string_view name);
Result<double> read_float(Source& s, std::string_view name);
Result<float> read_f32(Source& s);
Value float_value(double v);  // null when not finite

template <>
struct Codec<bool> {
    static Result<void> read(Source& s, bool& out) {
        auto v = read_bool(s);
        if (!v) return std::unexpected(v.error());
        out = *v;
        return {};
    }
    static void write(Writer& w, bool v) { w.boolean(v); }
    static Value to_value(bool v) { return Value(v); }
};

template <>
struct Codec<std::string> {
    static Result<void> read(Source& s, std::string& out) {
        auto v = read_string(s);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return {};
    }
    static void write(Writer& w, const std::string& v) { w.string(v); }
    static Value to_value(const std::string& v) { return Value(v); }
};

// A text in place, for records that view what they write (write-only: nothing reads into a view).
template <>
struct Codec<std::string_view> {
    static void write(Writer& w, std::string_view v) { w.string(v); }
    static Value to_value(std::string_view v) { return Value(std::string(v)); }
};

namespace detail {
// The integer's name in type errors ("expected u32").
template <class T>
constexpr std::string_view int_name() {
    constexpr std::string_view u[] = {"u8", "u16", "u32", "u64"};
    constexpr std::string_view i[] = {"i8", "i16", "i32", "i64"};
    constexpr std::size_t k = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
    return std::is_unsigned_v<T> ? u[k] : i[k];
}
}  // namespace detail

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8)
struct Codec<T> {
    static Result<void> read(Source& s, T& out) {
        if constexpr (std::is_unsigned_v<T>) {
            auto v = read_unsigned(s, std::numeric_limits<T>::max(), detail::int_name<T>());
            if (!v) return std::unexpected(v.error());
            out = static_cast<T>(*v);
        } else {
            auto v = read_signed(s, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                 detail::int_name<T>());
            if (!v) return std::unexpected(v.error());
            out = static_cast<T>(*v);
        }
        return {};
    }
    static void write(Writer& w, T v) {
        if constexpr (std::is_unsigned_v<T>) w.u64(v);
        else w.i64(v);
    }
    static Value to_value(T v) {
        if constexpr (std::is_unsigned_v<T>) return Value(static_cast<std::uint64_t>(v));
        else return Value(static_cast<std::int64_t>(v));
    }
};

template <>
struct Codec<float> {
    static Result<void> read(Source& s, float& out) {
        auto v = read_f32(s);
        if (!v) return std::unexpected(v.error());
        out = *v;
        return {};
    }
    static void write(Writer& w, float v) { w.f32(v); }
    static Value to_value(float v) { return float_value(static_cast<double>(v)); }
};

template <>
struct Codec<double> {
    static Result<void> read(Source& s, double& out) {
        auto v = read_float(s, "f64");
        if (!v) return std::unexpected(v.error());
        out = *v;
        return {};
    }
    static void write(Writer& w, double v) { w.f64(v); }
    static Value to_value(double v) { return float_value(v); }
};

template <>
struct Codec<Value> {
    static Result<void> read(Source& s, Value& out) {
        auto v = s.read_value();
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return {};
    }
    static void write(Writer& w, const Value& v) { w.value(v); }
    static Value to_value(const Value& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
    static Result<void> read(Source& s, std::optional<T>& out) {
        auto kind = s.peek();
        if (!kind) return std::unexpected(kind.error());
        if (*kind == Kind::null) {
            out.reset();
            return s.read_null();
        }
        T v{};
        if (auto r = Codec<T>::read(s, v); !r) return r;
        out = std::move(v);
        return {};
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) Codec<T>::write(w, *v);
        else w.null();
    }
    static Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Value(nullptr); }
};

namespace detail {
// A record written at once (see write_at_once below).
template <class T>
concept WrittenAtOnce = requires { requires json_at_once(Tag<T>{}); };
template <class T>
void write_list_at_once(Writer& w, std::span<const T> list);
}  // namespace detail

// A view of elements written as the list it views (write-only: nothing reads into a view).
template <class T>
struct Codec<std::span<const T>> {
    static void write(Writer& w, std::span<const T> v) {
        if constexpr (detail::WrittenAtOnce<T>) {
            detail::write_list_at_once(w, v);
        } else {
            w.begin_array();
            for (const auto& e : v) Codec<T>::write(w, e);
            w.end_array();
        }
    }
    static Value to_value(std::span<const T> v) {
        Value arr = Value::array();
        for (const auto& e : v) arr.push_back(Codec<T>::to_value(e));
        return arr;
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static Result<void> read(Source& s, std::vector<T>& out) {
        auto kind = s.peek();
        if (!kind) return std::unexpected(kind.error());
        if (*kind != Kind::array) return std::unexpected(invalid_type(s, "a sequence"));
        if (auto r = s.begin_array(); !r) return r;
        out.clear();
        while (true) {
            auto more = s.next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
            T v{};
            if (auto r = Codec<T>::read(s, v); !r) return r;
            out.push_back(std::move(v));
        }
    }
    static void write(Writer& w, const std::vector<T>& v) { Codec<std::span<const T>>::write(w, v); }
    static Value to_value(const std::vector<T>& v) { return Codec<std::span<const T>>::to_value(v); }
};

template <class E>
concept WordEnum = std::is_enum_v<E> && requires {
    { json_words(Tag<E>{}) } -> std::convertible_to<std::span<const std::string_view>>;
};

// The value a word names, wherever the word was read (a JSON text, a database column);
// nothing for a word outside the enum's.
template <WordEnum E>
std::optional<E> enum_of_word(std::string_view word) {
    const std::span<const std::string_view> words = json_words(Tag<E>{});
    for (std::size_t i = 0; i < words.size(); ++i)
        if (words[i] == word) return static_cast<E>(i);
    return std::nullopt;
}

template <WordEnum E>
struct Codec<E> {
    static std::string_view word(E v) {
        const std::span<const std::string_view> words = json_words(Tag<E>{});
        const auto i = static_cast<std::size_t>(v);
        return i < words.size() ? words[i] : std::string_view();
    }
    static Result<void> read(Source& s, E& out) {
        auto got = read_string(s);
        if (!got) return std::unexpected(got.error());
        const auto value = enum_of_word<E>(*got);
        if (!value) return std::unexpected(unknown_variant(s, *got, json_words(Tag<E>{})));
        out = *value;
        return {};
    }
    static void write(Writer& w, E v) { w.string(word(v)); }
    static Value to_value(E v) { return Value(std::string(word(v))); }
};

// The word of such an enum value, for a log line.
template <WordEnum E>
std::string_view word_of(E v) {
    return Codec<E>::word(v);
}

// Maps keyed by text; of a key repeated in one text the later entry stands.
template <class T>
struct Codec<std::map<std::string, T>> {
    static Result<void> read(Source& s, std::map<std::string, T>& out) {
        auto kind = s.peek();
        if (!kind) return std::unexpected(kind.error());
        if (*kind != Kind::object) return std::unexpected(invalid_type(s, "a map"));
        if (auto r = s.begin_object(); !r) return r;
        out.clear();
        std::string key;
        while (true) {
            auto more = s.next_key(key);
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
            T v{};
            if (auto r = Codec<T>::read(s, v); !r) return r;
            out.insert_or_assign(key, std::move(v));
        }
    }
    static void write(Writer& w, const std::map<std::string, T>& v) {
        w.begin_object();
        for (const auto& [k, e] : v) {
            w.key(k);
            Codec<T>::write(w, e);
        }
        w.end_object();
    }
    static Value to_value(const std::map<std::string, T>& v) {
        Value obj = Value::object();
        for (const auto& [k, e] : v) obj[k] = Codec<T>::to_value(e);
        return obj;
    }
};

namespace detail {

template <class Tuple, class F>
void for_each_field(const Tuple& fields, F&& f) {
    std::apply(
        [&](const auto&... each) {
            std::size_t i = 0;
            (f(each, i++), ...);
        },
        fields);
}

template <class F>
using member_t = typename std::remove_cvref_t<F>::member_type;

std::string length_expectation(std::string_view name, std::size_t fields);

// One member of a record: texts, absent values and integers in one step, the rest as key and value.
template <class M>
void write_member(Writer& w, std::string_view key_text, const M& v) {
    if constexpr (is_text<M>) {
        w.member_string(key_text, v);
    } else if constexpr (is_optional<M>::value) {
        if (v) write_member(w, key_text, *v);
        else w.member_null(key_text);
    } else if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool> && sizeof(M) <= 8) {
        if constexpr (std::is_unsigned_v<M>) w.member_u64(key_text, v);
        else w.member_i64(key_text, v);
    } else {
        w.quoted_key(key_text);
        Codec<M>::write(w, v);
    }
}

// Records written at once: a record whose json_at_once(Tag<T>) is true is laid out in one growth
// of the text, not one a member (the hit lists are the longest answers). Its members are texts,
// numbers and optionals of them; a text that needs an escape, or a pretty layout, takes the road
// of every other record. Both roads write the same bytes.
template <class M>
struct at_once_member : std::bool_constant<is_text<M> || std::is_same_v<M, double> || std::is_same_v<M, float> ||
                                           (std::is_integral_v<M> && !std::is_same_v<M, bool> && sizeof(M) <= 8)> {};
template <class M>
struct at_once_member<std::optional<M>> : at_once_member<M> {};

template <class M>
std::size_t text_bytes(const M& v) {
    if constexpr (is_optional<M>::value) return v ? text_bytes(*v) : 0;
    else if constexpr (is_text<M>) return v.size();
    else return 0;
}

// `unusual` as scanned_text_to leaves it: nonzero when some text may need an escape or a check.
template <class M>
char* value_to(char* p, const M& v, unsigned& unusual) {
    if constexpr (is_optional<M>::value) {
        return v ? value_to(p, *v, unusual) : text_to(p, "null");
    } else if constexpr (is_text<M>) {
        *p++ = '"';
        p = scanned_text_to(p, v, unusual);
        *p++ = '"';
        return p;
    } else if constexpr (std::is_same_v<M, double>) {
        return f64_to(p, v);
    } else if constexpr (std::is_same_v<M, float>) {
        return f32_to(p, v);
    } else if constexpr (std::is_unsigned_v<M>) {
        return u64_to(p, v);
    } else {
        return i64_to(p, v);
    }
}

template <class M>
bool text_verbatim(const M& v) {
    if constexpr (is_optional<M>::value) return !v || text_verbatim(*v);
    else if constexpr (is_text<M>) return verbatim(v);
    else return true;
}

// The most a record written at once takes.
template <class T, class S>
std::size_t record_room(const S& schema, const T& v) {
    std::size_t most = schema.room;
    for_each_field(schema.fields, [&](const auto& f, std::size_t) { most += text_bytes(f.of(v)); });
    return most;
}

// False (nothing written) when the record must take the member-by-member road. One pass: the
// texts are scanned as they are copied, and only a record with an unusual byte in some text
// has its texts checked (those outside ASCII are copied as they are when they are valid UTF-8).
template <class T, class S>
bool write_at_once(Writer& w, const S& schema, const T& v) {
    if (!w.compact()) return false;
    // Flattened: a record's members are one straight run of copies, not a call each.
    return w.raw_value(record_room(schema, v), [&](char* p) __attribute__((flatten)) -> char* {
        char* q = p;
        unsigned unusual = 0;
        for_each_field(schema.fields, [&](const auto& f, std::size_t) {
            using M = member_t<decltype(f)>;
            static_assert(at_once_member<M>::value, "a record written at once has texts and numbers only");
            if constexpr (is_optional<M>::value) {
                if (f.omit_absent && !f.of(v).has_value()) return;
            }
            // ,"name": (the first member's comma becomes the brace)
            const std::size_t key_size = f.quoted_key.size();
            if (key_size <= kKeyBlock) {
                std::memcpy(q, f.key_block.data(), kKeyBlock);  // a block apart from the text: no overlap
                q += key_size;
            } else {
                q = text_to(q, f.quoted_key);
            }
            q = value_to(q, f.of(v), unusual);
        });
        if (unusual != 0) {
            bool fine = true;
            for_each_field(schema.fields,
                           [&](const auto& f, std::size_t) { fine = fine && text_verbatim(f.of(v)); });
            if (!fine) return nullptr;
        }
        if (q == p) ++q;  // no member
        *p = '{';
        *q++ = '}';
        return q;
    });
}

}  // namespace detail

template <Described T>
struct Codec<T> {
    static const auto& schema() { return json_schema(Tag<T>{}); }
    static constexpr std::size_t kFields =
        std::tuple_size_v<decltype(std::remove_cvref_t<decltype(json_schema(Tag<T>{}))>::fields)>;

    static Result<void> read(Source& s, T& out) {
        auto kind = s.peek();
        if (!kind) return std::unexpected(kind.error());
        if (*kind == Kind::object) return read_object(s, out);
        if (*kind == Kind::array) return read_array(s, out);
        return std::unexpected(invalid_type(s, "struct " + std::string(schema().name)));
    }

    static void write(Writer& w, const T& v) {
        if constexpr (detail::WrittenAtOnce<T>) {
            if (detail::write_at_once(w, schema(), v)) return;
        }
        write_by_member(w, schema(), v);
    }
    template <class S>
    static void write_by_member(Writer& w, const S& schema, const T& v) {
        w.begin_object();
        detail::for_each_field(schema.fields, [&](const auto& f, std::size_t) {
            using M = detail::member_t<decltype(f)>;
            if constexpr (detail::is_optional<M>::value) {
                if (f.omit_absent && !f.of(v).has_value()) return;
            }
            detail::write_member(w, f.quoted_key, f.of(v));
        });
        w.end_object();
    }

    static Value to_value(const T& v) {
        Value obj = Value::object();
        detail::for_each_field(schema().fields, [&](const auto& f, std::size_t) {
            using M = detail::member_t<decltype(f)>;
            if constexpr (detail::is_optional<M>::value) {
                if (f.omit_absent && !f.of(v).has_value()) return;
            }
            obj[std::string(f.key)] = Codec<M>::to_value(f.of(v));
        });
        return obj;
    }

private:
    static Result<void> read_object(Source& s, T& out) {
        if (auto r = s.begin_object(); !r) return r;
        std::array<bool, kFields> seen{};
        std::string key;
        while (true) {
            auto more = s.next_key(key);
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            Result<void> r;
            bool matched = false;
            detail::for_each_field(schema().fields, [&](const auto& f, std::size_t i) {
                if (matched || key != f.key) return;
                matched = true;
                if (seen[i]) {
                    r = std::unexpected(duplicate_field(s, f.key));
                    return;
                }
                seen[i] = true;
                r = Codec<detail::member_t<decltype(f)>>::read(s, f.of(out));
            });
            if (!matched) r = s.skip();
            if (!r) return r;
        }
        Result<void> r;
        detail::for_each_field(schema().fields, [&](const auto& f, std::size_t i) {
            if (!r || seen[i]) return;
            if (f.required) r = std::unexpected(missing_field(s, f.key));
            else if (f.missing) f.of(out) = *f.missing;
        });
        return r;
    }

    static Result<void> read_array(Source& s, T& out) {
        if (auto r = s.begin_array(); !r) return r;
        std::size_t count = 0;
        bool ended = false;
        Result<void> r;
        detail::for_each_field(schema().fields, [&](const auto& f, std::size_t) {
            if (!r || ended) return;
            auto more = s.next_element();
            if (!more) {
                r = std::unexpected(more.error());
                return;
            }
            if (!*more) {
                ended = true;
                return;
            }
            r = Codec<detail::member_t<decltype(f)>>::read(s, f.of(out));
            ++count;
        });
        if (!r) return r;
        if (ended) {
            detail::for_each_field(schema().fields, [&](const auto& f, std::size_t i) {
                if (!r || i < count) return;
                if (f.required) {
                    r = std::unexpected(
                        invalid_length(s, count, detail::length_expectation(schema().name, kFields)));
                } else if (f.missing) {
                    f.of(out) = *f.missing;
                }
            });
            return r;
        }
        auto more = s.next_element();
        if (!more) return std::unexpected(more.error());
        if (*more) return std::unexpected(s.surplus_elements());
        return {};
    }
};

namespace detail {

// The records of one list are alike (the hits of one search), so the first one's room stands for
// each: the text takes room for all before the first, and grows again only for a record that
// does not fit in what is left. The schema is fetched once for the list.
template <class T>
void write_list_at_once(Writer& w, std::span<const T> list) {
    const auto& schema = json_schema(Tag<T>{});
    if (w.compact() && !list.empty()) w.reserve_more(2 + list.size() * (1 + record_room(schema, list.front())));
    w.begin_array();
    for (const T& e : list)
        if (!write_at_once(w, schema, e)) Codec<T>::write_by_member(w, schema, e);
    w.end_array();
}

}  // namespace detail

// ---- entry points ----

template <class T>
Result<T> parse(std::string_view text) {
    auto source = text_source(text);
    T out{};
    if (auto r = Codec<T>::read(*source, out); !r) return std::unexpected(r.error());
    if (auto r = source->finish(); !r) return std::unexpected(r.error());
    return out;
}

template <class T>
Result<T> from_value(const Value& value) {
    auto source = value_source(value);
    T out{};
    if (auto r = Codec<T>::read(*source, out); !r) return std::unexpected(r.error());
    return out;
}

template <class T>
std::string to_text(const T& v) {
    Writer w(Layout::compact);
    Codec<T>::write(w, v);
    return w.take();
}

template <class T>
std::string to_pretty_text(const T& v) {
    Writer w(Layout::pretty);
    Codec<T>::write(w, v);
    return w.take();
}

template <class T>
Value to_value(const T& v) {
    return Codec<T>::to_value(v);
}

// Member inserters for records whose value form is built by hand; each places the member at
// its key-sorted place (replacing a present key). Absent optionals become null; a caller that
// wants the member left out tests the value itself.
template <class T>
void value_field(Value& object, std::string_view key, const T& v) {
    object[std::string(key)] = Codec<T>::to_value(v);
}
inline void value_field_i32(Value& o, std::string_view k, std::int32_t v) { value_field(o, k, v); }
inline void value_field_opt_u64(Value& o, std::string_view k, const std::optional<std::uint64_t>& v) {
    value_field(o, k, v);
}
inline void value_field_f32(Value& o, std::string_view k, float v) { value_field(o, k, v); }
inline void value_field_f64(Value& o, std::string_view k, double v) { value_field(o, k, v); }
inline void value_field_string_list(Value& o, std::string_view k, const std::vector<std::string>& v) {
    value_field(o, k, v);
}

}  // namespace qm::json
