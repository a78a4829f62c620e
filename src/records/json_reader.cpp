/*
 * Builds the error texts that record decoders return and turns a Number of any type into a double.
 * Each error builder words its message here and hands it to Source::error, which adds the position
 * when reading text. The cursor's place at the moment of the call therefore decides which position
 * is reported.
 */
#include "records/json_reader.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "records/json_writer.hpp"

namespace qm::json {

// The type selects the one member that holds the value; integers beyond 2^53 may round.
double Number::as_double() const {
    switch (type) {
        case Type::unsigned_int: return static_cast<double>(u);
        case Type::negative_int: return static_cast<double>(i);
        case Type::floating: return f;
    }
    return f;
}

std::string describe_number(const Number& n) {
    switch (n.type) {
        case Number::Type::unsigned_int: return fmt::format("integer `{}`", n.u);
        case Number::Type::negative_int: return fmt::format("integer `{}`", n.i);
        case Number::Type::floating: break;
    }
    // format_f64 keeps ".0" on integral values, so a refused 5.0 stays distinguishable from the
    // integer 5.
    return fmt::format("floating point `{}`", format_f64(n.f));
}

// Must be called before the value is read, since it peeks and reads the scalar itself. If that
// read fails, its error is returned instead of the type mismatch.
Error invalid_type(Source& source, std::string_view expected) {
    auto kind = source.peek();
    if (!kind) return kind.error();
    std::string what;
    switch (*kind) {
        case Kind::null: {
            if (auto r = source.read_null(); !r) return r.error();
            what = "null";
            break;
        }
        case Kind::boolean: {
            auto b = source.read_bool();
            if (!b) return b.error();
            what = fmt::format("boolean `{}`", *b);
            break;
        }
        case Kind::number: {
            auto n = source.read_number();
            if (!n) return n.error();
            what = describe_number(*n);
            break;
        }
        case Kind::string: {
            auto s = source.read_string();
            if (!s) return s.error();
            // The JSON writer quotes and escapes the text, so a quote or line break inside it
            // cannot garble the message.
            Writer w;
            w.string(*s);
            what = "string " + w.take();
            break;
        }
        // Containers are named without being entered, so the cursor stays at their start.
        case Kind::array: what = "sequence"; break;
        case Kind::object: what = "map"; break;
    }
    return source.error(fmt::format("invalid type: {}, expected {}", what, expected));
}

// Takes the number as an argument because the caller has already consumed it to test its range.
Error invalid_value(Source& source, const Number& n, std::string_view expected) {
    return source.error(fmt::format("invalid value: {}, expected {}", describe_number(n), expected));
}

Error invalid_length(Source& source, std::size_t length, std::string_view expected) {
    return source.error(fmt::format("invalid length {}, expected {}", length, expected));
}

Error missing_field(Source& source, std::string_view name) {
    return source.error(fmt::format("missing field `{}`", name));
}

Error duplicate_field(Source& source, std::string_view name) {
    return source.error(fmt::format("duplicate field `{}`", name));
}

Error unknown_variant(Source& source, std::string_view got, std::initializer_list<std::string_view> variants) {
    // The span only views the list's array, which outlives this call.
    return unknown_variant(source, got, std::span<const std::string_view>(variants.begin(), variants.size()));
}

Error unknown_variant(Source& source, std::string_view got, std::span<const std::string_view> variants) {
    std::string expected;
    // The wording follows the count: two variants give "`a` or `b`", three give "one of `a`, `b`,
    // `c`".
    if (variants.size() == 0) {
        expected = "there are no variants";
    } else if (variants.size() == 1) {
        expected = fmt::format("`{}`", *variants.begin());
    } else if (variants.size() == 2) {
        expected = fmt::format("`{}` or `{}`", *variants.begin(), *(variants.begin() + 1));
    } else {
        expected = "one of ";
        bool first = true;
        for (auto v : variants) {
            if (!first) expected += ", ";
            first = false;
            expected += fmt::format("`{}`", v);
        }
    }
    return source.error(fmt::format("unknown variant `{}`, expected {}", got, expected));
}

}  // namespace qm::json
