// json_scalar_codecs: Codec<T>, the read, write and tree form of one type, for the values a
// record's members hold one of: booleans, integers (range-checked to their width), floats,
// texts, whole Value trees, and enums whose values are words (json_codec.hpp says how an enum
// declares its words).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/error.hpp"
#include "records/json_reader.hpp"
#include "records/json_schema.hpp"
#include "records/json_writer.hpp"

namespace qm::json {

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

}  // namespace qm::json
