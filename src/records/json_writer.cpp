/*
 * Builds JSON text by appending to one string, in a compact or an indented layout. The stack has
 * an entry for each open container, and its member count decides on commas and on whether the
 * closing bracket gets its own line. Callers open a container, write members as a key followed by
 * a value, and close it; the member_ functions take key and value together and write them in one
 * step where layout and content allow. Whole trees are written through the same calls.
 */
#include "records/json_writer.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "records/json_writer_parts.hpp"

namespace qm::json {
namespace {

// Trees deeper than this come only from foreign parsers; they are cut off (written as null)
// rather than risking the stack.
constexpr std::size_t kMaxWriteDepth = 1000;

// Twenty bytes fit the longest value of either overload: 18446744073709551615 has 20 digits, and
// -9223372036854775808 has 19 and a sign.
void append_int(std::string& out, std::uint64_t v) {
    detail::put(out, 20, [&](char* p) { return static_cast<std::size_t>(detail::unsigned_to(p, v) - p); });
}
void append_int(std::string& out, std::int64_t v) {
    detail::put(out, 20, [&](char* p) { return static_cast<std::size_t>(detail::signed_to(p, v) - p); });
}

}  // namespace

void Writer::newline_indent(std::size_t depth) {
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
}

void Writer::next_element() {
    Level& top = stack_.back();
    if (top.count > 0) out_.push_back(',');
    // The container is already on the stack, so an element of a top-level list is indented one
    // level, two spaces.
    if (layout_ == Layout::pretty) newline_indent(stack_.size());
    ++top.count;
}

// The count is read before the pop and the indent is made after it, which lines the bracket up
// with the level that holds the container. One without members closes on the same line, as [] or
// {}.
void Writer::close(char bracket) {
    const std::size_t count = stack_.empty() ? 0 : stack_.back().count;
    if (!stack_.empty()) stack_.pop_back();
    if (count > 0 && layout_ == Layout::pretty) newline_indent(stack_.size());
    out_.push_back(bracket);
}

void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    stack_.push_back({true, 0});
}

void Writer::end_object() { close('}'); }

void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    stack_.push_back({false, 0});
}

void Writer::end_array() { close(']'); }

void Writer::key(std::string_view name) {
    // The short road for a compact name that can be copied as it is. The 4 extra bytes are the
    // comma, two quotes and the colon; without a comma one stays unused.
    if (layout_ == Layout::compact && !stack_.empty() && detail::plain(name)) {
        const bool comma = stack_.back().count++ > 0;
        detail::put(out_, name.size() + 4, [&](char* p) {
            char* q = p;
            if (comma) *q++ = ',';
            *q++ = '"';
            q = text_to(q, name);
            *q++ = '"';
            *q++ = ':';
            return static_cast<std::size_t>(q - p);
        });
        after_key_ = true;
        return;
    }
    before_key();
    detail::append_quoted(out_, name);
    after_key();
}

// Expects key text that is already quoted, with its comma in front and colon behind, such as
// `,"id":`, and drops the comma for a first member. The early empty result leaves the count alone,
// so the general road does not start from a member already counted.
std::string_view Writer::compact_member_key(std::string_view key_text) {
    if (layout_ != Layout::compact || stack_.empty()) return {};
    const bool first = stack_.back().count++ == 0;
    return key_text.substr(first ? 1 : 0);
}

// `most` is the upper bound of the value's bytes, and `fill` returns the end of what it wrote.
// Since the value goes out together with its key, `after_key_` is not set on this road.
template <class General, class Fill>
void Writer::member_at_once(std::string_view key_text, std::size_t most, General&& general, Fill&& fill) {
    const std::string_view key = compact_member_key(key_text);
    if (key.empty()) {
        quoted_key(key_text);
        general();
        return;
    }
    detail::put(out_, key.size() + most, [&](char* p) { return static_cast<std::size_t>(fill(text_to(p, key)) - p); });
}

void Writer::member_string(std::string_view key_text, std::string_view v) {
    // This test has to precede member_at_once, which counts the member before it writes anything.
    if (!detail::plain(v)) {  // escapes or a check: the general road
        quoted_key(key_text);
        string(v);
        return;
    }
    member_at_once(key_text, v.size() + 2, [&] { string(v); }, [&](char* p) {
        *p++ = '"';
        p = text_to(p, v);
        *p++ = '"';
        return p;
    });
}

void Writer::member_null(std::string_view key_text) {
    member_at_once(key_text, 4, [&] { null(); }, [](char* p) { return text_to(p, "null"); });
}

void Writer::member_u64(std::string_view key_text, std::uint64_t v) {
    member_at_once(key_text, 20, [&] { u64(v); }, [&](char* p) { return detail::unsigned_to(p, v); });
}

void Writer::member_i64(std::string_view key_text, std::int64_t v) {
    member_at_once(key_text, 20, [&] { i64(v); }, [&](char* p) { return detail::signed_to(p, v); });
}

// Outside any container there is no count to keep, so neither comma nor indent is written.
void Writer::before_key() {
    if (!stack_.empty()) {
        Level& top = stack_.back();
        if (top.count > 0) out_.push_back(',');
        if (layout_ == Layout::pretty) newline_indent(stack_.size());
        ++top.count;
    }
}

void Writer::after_key() {
    out_.push_back(':');
    if (layout_ == Layout::pretty) out_.push_back(' ');
    after_key_ = true;
}

void Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void Writer::u64(std::uint64_t v) {
    before_value();
    append_int(out_, v);
}

void Writer::i64(std::int64_t v) {
    before_value();
    append_int(out_, v);
}

void Writer::f32(float v) {
    before_value();
    if (std::isfinite(v)) detail::append_f32(out_, v);
    else out_.append("null", 4);
}

void Writer::f64(double v) {
    before_value();
    if (std::isfinite(v)) detail::append_f64(out_, v);
    else out_.append("null", 4);
}

void Writer::string(std::string_view v) {
    before_value();
    detail::append_quoted(out_, v);
}

namespace {

// The root has depth 0, so values down to depth 1000 are written and one at 1001 becomes null. The
// result is still well formed: the cut replaces a whole value, and the containers above it close
// as usual.
void write_tree(Writer& w, const Value& v, std::size_t depth) {
    if (depth > kMaxWriteDepth) {
        w.null();
        return;
    }
    switch (v.type()) {
        case Value::value_t::boolean: w.boolean(v.get<bool>()); break;
        case Value::value_t::number_unsigned: w.u64(v.get<std::uint64_t>()); break;
        case Value::value_t::number_integer: w.i64(v.get<std::int64_t>()); break;
        case Value::value_t::number_float: w.f64(v.get<double>()); break;
        case Value::value_t::string: w.string(v.get_ref<const std::string&>()); break;
        case Value::value_t::array:
            w.begin_array();
            for (const auto& e : v) write_tree(w, e, depth + 1);
            w.end_array();
            break;
        case Value::value_t::object:
            w.begin_object();
            // Members are written in the tree's own iteration order; nothing is sorted here.
            for (auto it = v.begin(); it != v.end(); ++it) {
                w.key(it.key());
                write_tree(w, it.value(), depth + 1);
            }
            w.end_object();
            break;
        default: w.null(); break;  // null, binary, discarded
    }
}

}  // namespace

void Writer::value(const Value& v) { write_tree(*this, v, 0); }

std::string dump(const Value& v) {
    Writer w(Layout::compact);
    w.value(v);
    return w.take();
}

std::string dump_pretty(const Value& v) {
    Writer w(Layout::pretty);
    w.value(v);
    return w.take();
}

}  // namespace qm::json
