// json_reader: the pull readers every record decoder runs on, one over JSON text and one over
// an already parsed Value, behind one `Source` interface, plus the error texts decoders use.
// The text reader is strict: exactly one value with only JSON whitespace (space, tab, CR, LF)
// around it (a byte-order mark is refused), nesting at most 128 deep, strings valid UTF-8;
// each of its errors ends with " at line L column C". Repeated keys are visible to the text
// reader's caller (records refuse repeated known fields); a parsed Value holds each key once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <span>
#include <string_view>

#include "platform/error.hpp"
#include "records/json_writer.hpp"

namespace qm::json {

enum class Kind { null, boolean, number, string, array, object };

struct Number {
    enum class Type { unsigned_int, negative_int, floating };
    Type type = Type::unsigned_int;
    std::uint64_t u = 0;  // unsigned_int
    std::int64_t i = 0;   // negative_int
    double f = 0;         // floating
    double as_double() const;
};

// A cursor over one JSON value. Call peek() before reading a value; read the value with the
// function of its kind. Containers: begin_* then next_* until it answers false (the container
// is then consumed); next_element/next_key leave the cursor on the element or member value.
class Source {
public:
    virtual ~Source() = default;
    virtual Result<Kind> peek() = 0;
    virtual Result<void> read_null() = 0;
    virtual Result<bool> read_bool() = 0;
    virtual Result<Number> read_number() = 0;
    virtual Result<std::string> read_string() = 0;
    virtual Result<Value> read_value() = 0;  // the whole next value as a tree
    virtual Result<void> begin_array() = 0;
    virtual Result<bool> next_element() = 0;
    virtual Result<void> begin_object() = 0;
    virtual Result<bool> next_key(std::string& key) = 0;
    virtual Result<void> skip() = 0;
    // An error at the current place (the text reader appends the position).
    virtual Error error(std::string message) const = 0;
    // The error for an array with more elements than its record has fields; called once the
    // first surplus element was reached.
    virtual Error surplus_elements() const = 0;
    // After the root value: the text reader refuses anything but whitespace.
    virtual Result<void> finish() = 0;
};

std::unique_ptr<Source> text_source(std::string_view text);
std::unique_ptr<Source> value_source(const Value& value);

// Parses one JSON text strictly into a tree; of repeated keys the last one stands.
Result<Value> parse_value(std::string_view text);

// Error texts shared by decoders. `expected` names what the decoder wanted ("a string",
// "u32", "struct AppConfig"). invalid_type consumes a scalar to describe it.
Error invalid_type(Source& source, std::string_view expected);
Error invalid_value(Source& source, const Number& n, std::string_view expected);
Error invalid_length(Source& source, std::size_t length, std::string_view expected);
Error missing_field(Source& source, std::string_view name);
Error duplicate_field(Source& source, std::string_view name);
Error unknown_variant(Source& source, std::string_view got, std::span<const std::string_view> variants);
Error unknown_variant(Source& source, std::string_view got, std::initializer_list<std::string_view> variants);
std::string describe_number(const Number& n);  // "integer `5`", "floating point `5.0`"

}  // namespace qm::json
