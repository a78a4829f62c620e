// json_writer: JSON text output shared by every record writer and by `dump`.
// Two layouts of one writer: compact (no whitespace) and pretty (two-space indentation, one
// member per line, `[]`/`{}` for empty containers, no final newline). Floats are written as
// the shortest text that reads back to the same value of their width (an f32 0.85 stays
// "0.85"), integral floats keep ".0", non-finite floats become null. Strings get the standard
// escapes; invalid UTF-8 is replaced by U+FFFD, so writing never fails and never throws.
// The texts of strings and numbers on their own are json_string_text's and json_number_text's.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json_number_text.hpp"
#include "records/json_string_text.hpp"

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
    // json_codec), compact layout only: `fill(p)` writes at most `most` bytes from p, the value
    // exactly as this writer's own calls would, and returns their end; or returns nullptr, and
    // then nothing counts as written (false: the caller takes the general road).
    bool compact() const { return layout_ == Layout::compact; }
    template <class F>
    bool raw_value(std::size_t most, F&& fill) {
        assert(compact());
        // The separator is written before it is known to be wanted, and kept by the length alone.
        const bool comma = !after_key_ && !stack_.empty() && stack_.back().count > 0;
        const std::size_t old = out_.size();
        bool written = false;
        out_.resize_and_overwrite(old + 1 + most, [&](char* p, std::size_t) {
            p[old] = ',';
            const char* end = fill(p + old + comma);
            written = end != nullptr;
            return written ? static_cast<std::size_t>(end - p) : old;
        });
        if (written) {
            if (after_key_) after_key_ = false;
            else if (!stack_.empty()) ++stack_.back().count;
        }
        return written;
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

}  // namespace qm::json
