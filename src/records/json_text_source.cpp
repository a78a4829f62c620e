/*
 * Walks JSON text with one forward cursor, a token or a container step per call. Opening a
 * container raises `depth_` and pushes a flag on `first_`; next_element and next_key then deal
 * with commas, keys and the closing bracket, and undo both when they return false. Between two
 * such calls the caller must consume the value, by reading or skipping it. read_value and skip are
 * built from these same steps, so a skipped value meets the same syntax checks as one that is
 * kept.
 */
#include "records/json_text_source.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qm::json {
namespace detail {
namespace {

// The deepest nesting a text may have; deeper documents are refused before any recursion
// can exhaust the stack.
constexpr int kMaxDepth = 128;

}  // namespace

// Judges by the first byte after whitespace and leaves the cursor on it, so the kind does not
// prove the value well formed: `nope` reports null and then fails in read_null.
Result<Kind> TextSource::peek() {
    skip_ws();
    if (eof()) return fail_here("EOF while parsing a value");
    switch (cur()) {
        case 'n': return Kind::null;
        case 't':
        case 'f': return Kind::boolean;
        case '"': return Kind::string;
        case '[': return Kind::array;
        case '{': return Kind::object;
        default:
            if (cur() == '-' || is_digit(cur())) return Kind::number;
            return fail_peek("expected value");
    }
}

Result<void> TextSource::read_null() {
    skip_ws();
    return ident("null");
}

// Whatever does not start with t is matched against `false`, which puts the error on the first
// byte that differs.
Result<bool> TextSource::read_bool() {
    skip_ws();
    if (!eof() && cur() == 't') {
        if (auto r = ident("true"); !r) return std::unexpected(r.error());
        return true;
    }
    if (auto r = ident("false"); !r) return std::unexpected(r.error());
    return false;
}

// Consumes one value and nothing after it. Recursion is bounded by open(), which fails once
// nesting goes past kMaxDepth. An error at any level ends the whole read, and the partly built
// tree is dropped.
Result<Value> TextSource::read_value() {
    auto kind = peek();
    if (!kind) return std::unexpected(kind.error());
    switch (*kind) {
        case Kind::null: {
            if (auto r = read_null(); !r) return std::unexpected(r.error());
            return Value(nullptr);
        }
        case Kind::boolean: {
            auto b = read_bool();
            if (!b) return std::unexpected(b.error());
            return Value(*b);
        }
        case Kind::number: {
            auto n = read_number();
            if (!n) return std::unexpected(n.error());
            if (n->type == Number::Type::unsigned_int) return Value(n->u);
            if (n->type == Number::Type::negative_int) return Value(n->i);
            return Value(n->f);
        }
        case Kind::string: {
            auto s = read_string();
            if (!s) return std::unexpected(s.error());
            return Value(std::move(*s));
        }
        case Kind::array: {
            if (auto r = begin_array(); !r) return std::unexpected(r.error());
            Value arr = Value::array();
            while (true) {
                auto more = next_element();
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                auto v = read_value();
                if (!v) return v;
                arr.push_back(std::move(*v));
            }
            return arr;
        }
        case Kind::object: {
            if (auto r = begin_object(); !r) return std::unexpected(r.error());
            Value obj = Value::object();
            std::string key;
            while (true) {
                auto more = next_key(key);
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                auto v = read_value();
                if (!v) return v;
                obj[key] = std::move(*v);  // the last of repeated keys stands
            }
            return obj;
        }
    }
    return fail_here("expected value");
}

// True means the cursor is where an element should start; false means `]` was read and the list is
// closed. No comma is looked for before the first element, so `[,1]` gets true here and fails when
// the element is read.
Result<bool> TextSource::next_element() {
    skip_ws();
    if (eof()) return fail_here("EOF while parsing a list");
    if (cur() == ']') return close();
    if (auto r = separator(']', "expected `,` or `]`"); !r) return std::unexpected(r.error());
    return true;
}

Result<bool> TextSource::next_key(std::string& key) {
    skip_ws();
    if (eof()) return fail_here("EOF while parsing an object");
    if (cur() == '}') return close();
    if (auto r = separator('}', "expected `,` or `}`"); !r) return std::unexpected(r.error());
    // Reading cur() needs no new end check: it was tested above, and separator() tests again after
    // moving past a comma.
    if (cur() != '"') return fail_peek("key must be a string");
    key.clear();
    if (auto r = parse_string(key); !r) return std::unexpected(r.error());
    skip_ws();
    if (eof()) return fail_here("EOF while parsing an object");
    if (cur() != ':') return fail_peek("expected `:`");
    ++pos_;
    return true;
}

// In text the end of a value is found only by parsing it, so this runs the ordinary readers and
// drops what they return. Nested containers count towards the same depth limit.
Result<void> TextSource::skip() {
    auto kind = peek();
    if (!kind) return std::unexpected(kind.error());
    switch (*kind) {
        case Kind::null: return read_null();
        case Kind::boolean: {
            auto b = read_bool();
            if (!b) return std::unexpected(b.error());
            return {};
        }
        case Kind::number: {
            auto n = read_number();
            if (!n) return std::unexpected(n.error());
            return {};
        }
        case Kind::string: {
            std::string scratch;
            // peek() has already passed the whitespace, so the cursor is on the opening quote that
            // parse_string needs.
            return parse_string(scratch);
        }
        case Kind::array: {
            if (auto r = begin_array(); !r) return r;
            while (true) {
                auto more = next_element();
                if (!more) return std::unexpected(more.error());
                if (!*more) return {};
                if (auto r = skip(); !r) return r;
            }
        }
        case Kind::object: {
            if (auto r = begin_object(); !r) return r;
            std::string key;
            while (true) {
                auto more = next_key(key);
                if (!more) return std::unexpected(more.error());
                if (!*more) return {};
                if (auto r = skip(); !r) return r;
            }
        }
    }
    return {};
}

// read_value stops right after its value, so this is the step that refuses a text such as `1 2`.
// Trailing whitespace is allowed.
Result<void> TextSource::finish() {
    skip_ws();
    if (!eof()) return fail_peek("trailing characters");
    return {};
}

Error TextSource::at(std::string message, std::size_t offset) const {
    // fail_peek adds one to the cursor, which at the end of the text would count a byte that is
    // not there.
    if (offset > t_.size()) offset = t_.size();
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (t_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return Error{fmt::format("{} at line {} column {}", message, line, offset - line_start)};
}

// Matches just the letters of the word: `nullx` passes, and its x is left for the next call.
Result<void> TextSource::ident(std::string_view word) {
    for (char c : word) {
        if (eof()) return fail_here("EOF while parsing a value");
        if (cur() != c) return fail_peek("expected ident");
        ++pos_;
    }
    return {};
}

Result<void> TextSource::open(char bracket) {
    skip_ws();
    if (eof() || cur() != bracket) return fail_peek("expected value");
    // 128 open containers are accepted and the 129th fails.
    if (++depth_ > kMaxDepth) return fail_peek("recursion limit exceeded");
    ++pos_;
    first_.push_back(true);
    return {};
}

// The false it returns is the "no more members" answer that next_element and next_key pass
// straight on.
Result<bool> TextSource::close() {
    ++pos_;
    --depth_;
    first_.pop_back();
    return false;
}

// Needs an open container and a cursor that is not at the end. In `[1,]` the flag is already false
// after the 1, so the comma is read, and the `]` behind it is reported as a trailing comma.
Result<void> TextSource::separator(char closer, std::string_view expected) {
    if (!first_.back()) {
        if (cur() != ',') return fail_peek(expected);
        ++pos_;
        skip_ws();
        if (eof()) return fail_here("EOF while parsing a value");
        if (cur() == closer) return fail_peek("trailing comma");
    }
    first_.back() = false;
    return {};
}

}  // namespace detail

// The source keeps a view, not a copy, so the text must outlive it.
std::unique_ptr<Source> text_source(std::string_view text) { return std::make_unique<detail::TextSource>(text); }

Result<Value> parse_value(std::string_view text) {
    detail::TextSource source(text);
    auto v = source.read_value();
    if (!v) return v;
    if (auto r = source.finish(); !r) return std::unexpected(r.error());
    return v;
}

}  // namespace qm::json
