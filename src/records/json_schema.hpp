// json_schema: a record's JSON form declared as the list of its fields (json_codec.hpp shows
// how a record declares one). A field names its key and member, whether a missing key fails or
// takes a default, and whether an absent optional is left out; `within` lifts a field of a
// composed record into its holder's form. Each key is quoted once, with the schema.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "records/json_number_text.hpp"
#include "records/json_string_text.hpp"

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

}  // namespace qm::json
