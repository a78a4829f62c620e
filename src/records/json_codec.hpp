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
//
// This is the header to include. Its pieces: json_schema.hpp (the field lists),
// json_scalar_codecs.hpp and json_container_codecs.hpp (the Codec of each value type) and
// json_record_codec.hpp (the Codec of a described record); this one adds the entry points.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "records/json_container_codecs.hpp"
#include "records/json_reader.hpp"
#include "records/json_record_codec.hpp"
#include "records/json_scalar_codecs.hpp"
#include "records/json_schema.hpp"
#include "records/json_writer.hpp"

namespace qm::json {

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
