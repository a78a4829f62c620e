/*
 * Reads scalar values from a Source for the record codecs, refusing those of the wrong kind or out
 * of range. Each reader peeks first and consumes the value only once its kind fits, because
 * invalid_type has to read a mismatched scalar itself to describe it. Source errors are passed on
 * unchanged.
 */
#include "records/json_codec.hpp"

#include <cmath>
#include <limits>

namespace qm::json {

Result<bool> read_bool(Source& s) {
    auto kind = s.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::boolean) return std::unexpected(invalid_type(s, "a boolean"));
    return s.read_bool();
}

Result<std::string> read_string(Source& s) {
    auto kind = s.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::string) return std::unexpected(invalid_type(s, "a string"));
    return s.read_string();
}

namespace {

Result<Number> read_number_as(Source& s, std::string_view name) {
    auto kind = s.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::number) return std::unexpected(invalid_type(s, name));
    return s.read_number();
}

}  // namespace

// Integer fields take integers only: 5.0 and 5e0 are floats and refused as such.
Result<std::uint64_t> read_unsigned(Source& s, std::uint64_t max, std::string_view name) {
    auto n = read_number_as(s, name);
    if (!n) return std::unexpected(n.error());
    if (n->type == Number::Type::floating) {
        return std::unexpected(s.error(fmt::format("invalid type: {}, expected {}", describe_number(*n), name)));
    }
    // The type is tested first because u carries the value only for unsigned_int. With max 255,
    // both 256 and -1 end here as invalid values, while 5.0 has already left as an invalid type.
    if (n->type == Number::Type::negative_int || n->u > max) return std::unexpected(invalid_value(s, *n, name));
    return n->u;
}

Result<std::int64_t> read_signed(Source& s, std::int64_t min, std::int64_t max, std::string_view name) {
    auto n = read_number_as(s, name);
    if (!n) return std::unexpected(n.error());
    if (n->type == Number::Type::floating) {
        return std::unexpected(s.error(fmt::format("invalid type: {}, expected {}", describe_number(*n), name)));
    }
    // Non-negative numbers arrive in u, so they are compared as unsigned before the cast, which
    // then cannot overflow: with max 127, 128 is refused.
    if (n->type == Number::Type::unsigned_int) {
        if (n->u > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value(s, *n, name));
        return static_cast<std::int64_t>(n->u);
    }
    // Only negative numbers get this far, so the lower bound alone is tested.
    if (n->i < min) return std::unexpected(invalid_value(s, *n, name));
    return n->i;
}

Result<double> read_float(Source& s, std::string_view name) {
    auto n = read_number_as(s, name);
    if (!n) return std::unexpected(n.error());
    // Integers are accepted too; beyond 2^53 they may round to the nearest double.
    return n->as_double();
}

// A double beyond float's range has no f32 (and narrowing it is undefined), so it is refused
// like an integer beyond its type rather than turned into infinity.
Result<float> read_f32(Source& s) {
    auto n = read_number_as(s, "f32");
    if (!n) return std::unexpected(n.error());
    const double d = n->as_double();
    if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
        return std::unexpected(invalid_value(s, *n, "f32"));
    }
    return static_cast<float>(d);
}

// JSON has no spelling for NaN or infinity, so both become null.
Value float_value(double v) { return std::isfinite(v) ? Value(v) : Value(nullptr); }

namespace detail {

std::string length_expectation(std::string_view name, std::size_t fields) {
    return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

}  // namespace detail
}  // namespace qm::json
