// json_record_codec: the Codec of every record that declares a schema (json_schema.hpp): read
// from an object or an array of its field values, written member by member in declared order,
// or for a record that asks for it laid out at once in one growth of the text.
#pragma once

#include <array>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "records/json_container_codecs.hpp"
#include "records/json_reader.hpp"
#include "records/json_schema.hpp"
#include "records/json_writer.hpp"

namespace qm::json {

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

}  // namespace qm::json
