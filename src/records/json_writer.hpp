// json_writer: JSON text output shared by every record writer and by `dump`.
// Two layouts of one writer: compact (no whitespace) and pretty (two-space indentation, one
// member per line, `[]`/`{}` for empty containers, no final newline). Floats are written as
// the shortest text that reads back to the same value of their width (an f32 0.85 stays
// "0.85"), integral floats keep ".0", non-finite floats become null. Strings get the standard
// escapes; invalid UTF-8 is replaced by U+FFFD, so writing never fails and never throws.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::json {

// The in-memory JSON tree. Objects keep their members sorted by key (byte order).
// Never call Value::dump(): it throws on invalid UTF-8; use json::dump / dump_pretty.
using Value = nlohmann::json;

enum class Layout { compact, pretty };

class Writer {
public:
    explicit Writer(Layout layout = Layout::compact) : layout_(layout) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);  // inside an object, before each member's value
    // The same with the key already in the form json::key_text gives it: record writers quote
    // their keys once, not at every member.
    void quoted_key(std::string_view key_text) {
        if (layout_ == Layout::compact && !stack_.empty()) {
            const bool first = stack_.back().count++ == 0;
            out_.append(key_text.data() + first, key_text.size() - first);  // the comma only between members
            after_key_ = true;
            return;
        }
        before_key();
        out_.append(key_text.substr(1, key_text.size() - 2));
        after_key();
    }

    // A member of the current object in one step, its key as json::key_text gives it: what
    // quoted_key followed by the value writes, in one growth of the text.
    void member_string(std::string_view key_text, std::string_view v);
    void member_null(std::string_view key_text);
    void member_u64(std::string_view key_text, std::uint64_t v);
    void member_i64(std::string_view key_text, std::int64_t v);

    void null() {
        before_value();
        out_.append("null", 4);
    }
    void boolean(bool v);
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void f32(float v);
    void f64(double v);
    void string(std::string_view v);
    void value(const Value& v);  // a whole tree, object members in key order

    // Room for a whole value its writer lays out in place (a record written at once, see
    // json_codec): `fill(p)` writes at most `most` bytes from p, the value exactly as this
    // writer's own calls would in the compact layout, and returns how many it wrote.
    bool compact() const { return layout_ == Layout::compact; }
    template <class F>
    void raw_value(std::size_t most, F&& fill) {
        before_value();
        const std::size_t old = out_.size();
        out_.resize_and_overwrite(old + most, [&](char* p, std::size_t) { return old + fill(p + old); });
    }

    // Room for `more` bytes beyond the text so far, taken at once (a list that knows about how
    // much it writes spares the text its regrowths and copies).
    void reserve_more(std::size_t more) { out_.reserve(out_.size() + more); }

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    struct Level {
        bool object;
        std::size_t count;
    };
    void before_value() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (!stack_.empty()) next_element();
    }
    void next_element();
    void before_key();
    void after_key();
    void newline_indent(std::size_t depth);
    void close(char bracket);
    // The key text of the next member of a compact object, its comma dropped before the first;
    // empty in any other place (the caller then takes the general road).
    std::string_view compact_member_key(std::string_view key_text);
    // A member whose value `fill(p)` lays out in at most `most` bytes after its key in a compact
    // object, or that `general()` writes after quoted_key anywhere else.
    template <class General, class Fill>
    void member_at_once(std::string_view key_text, std::size_t most, General&& general, Fill&& fill);

    std::string out_;
    Layout layout_;
    std::vector<Level> stack_;
    bool after_key_ = false;
};

std::string dump(const Value& v);         // compact
std::string dump_pretty(const Value& v);  // two-space indentation

// Shortest round-trip decimal text of a finite float ("3.0", "0.85", "1e20", "1.5e-7").
std::string format_f32(float v);
std::string format_f64(double v);

// The text as a JSON string, quotes included, exactly as Writer::string writes it.
std::string quoted(std::string_view text);
// A member's key as Writer::quoted_key takes it: a comma, the quoted name and a colon.
std::string key_text(std::string_view name);

// Pieces of compact text for Writer::raw_value, each the bytes the writer writes for that value,
// returning the end of what it wrote.
inline constexpr std::size_t kNumberRoom = 32;  // the most a number takes
bool verbatim(std::string_view text);  // a text Writer::string copies as it is between its quotes
namespace detail {
// A copy of a fixed size, which the compiler turns into plain loads and stores.
template <std::size_t N>
void copy_fixed(char* to, const char* from) {
    char chunk[N];
    std::memcpy(chunk, from, N);
    std::memcpy(to, chunk, N);
}
}  // namespace detail
// The bytes alone, no quotes. The pieces of a member are short (keys, dates, names) and many:
// up to 32 bytes they go as two overlapping fixed-size copies in the caller, not as a call.
inline char* text_to(char* p, std::string_view text) {
    const std::size_t n = text.size();
    const char* t = text.data();
    if (n > 32) {
        std::memcpy(p, t, n);
    } else if (n >= 16) {
        detail::copy_fixed<16>(p, t);
        detail::copy_fixed<16>(p + n - 16, t + n - 16);
    } else if (n >= 8) {
        detail::copy_fixed<8>(p, t);
        detail::copy_fixed<8>(p + n - 8, t + n - 8);
    } else if (n >= 4) {
        detail::copy_fixed<4>(p, t);
        detail::copy_fixed<4>(p + n - 4, t + n - 4);
    } else {
        for (std::size_t i = 0; i < n; ++i) p[i] = t[i];
    }
    return p + n;
}
char* u64_to(char* p, std::uint64_t v);
char* i64_to(char* p, std::int64_t v);
char* f32_to(char* p, float v);  // null when not finite
char* f64_to(char* p, double v);

// The text with each invalid UTF-8 sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

}  // namespace qm::json
