// json_container_codecs: the Codec of values that hold others: std::optional (null when
// absent), std::vector and std::span (a list; a list of records written at once is laid out
// record by record in one run, see json_record_codec.hpp) and std::map keyed by text (an object).
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "records/json_reader.hpp"
#include "records/json_scalar_codecs.hpp"
#include "records/json_writer.hpp"

namespace qm::json {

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

}  // namespace qm::json
