#include "records/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace qm::json {
namespace {

// Trees deeper than this come only from foreign parsers; they are cut off (written as null)
// rather than risking the stack.
constexpr std::size_t kMaxWriteDepth = 1000;

// Length of the well-formed UTF-8 sequence at text[i], or 0 when it is ill-formed; then
// `bad` is the length of its maximal ill-formed subpart (each becomes one U+FFFD).
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::size_t& bad) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c == 0xE0) {
        need = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        need = 2;
    } else if (c == 0xED) {
        need = 2, hi = 0x9F;  // no surrogates
    } else if (c == 0xF0) {
        need = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
        need = 3;
    } else if (c == 0xF4) {
        need = 3, hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need; ++k, ++j) {
        if (j >= text.size()) {
            bad = j - i;
            return 0;
        }
        const auto b = static_cast<unsigned char>(text[j]);
        const bool ok = k == 0 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) {
            bad = j - i;
            return 0;
        }
    }
    return need + 1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void append_quoted(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        // Long runs that need no escape (Base64 payloads, paths) go in whole.
        std::size_t run = i;
        while (run < s.size()) {
            const auto r = static_cast<unsigned char>(s[run]);
            if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\') break;
            ++run;
        }
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            continue;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t bad = 0;
            const std::size_t len = utf8_sequence(s, i, bad);
            if (len == 0) {
                out += kReplacement;
                i += bad;
            } else {
                out.append(s.substr(i, len));
                i += len;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

// Lays out shortest round-trip digits the way the record files have always shown them:
// positional up to `max_kk` integer digits or down to `min_kk` leading zeros, else "d.ddde±x".
template <class F>
std::string format_float(F v, int max_kk, int min_kk) {
    std::array<char, 64> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
    std::string_view t(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
    std::string out;
    if (!t.empty() && t.front() == '-') {
        out.push_back('-');
        t.remove_prefix(1);
    }
    const std::size_t e = t.find('e');
    std::string digits;
    for (char c : t.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    std::string_view exp_text = e == std::string_view::npos ? std::string_view("0") : t.substr(e + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    int exp = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

    const int n = static_cast<int>(digits.size());
    const int kk = exp + 1;  // 10^(kk-1) <= |v| < 10^kk
    const int k = kk - n;
    if (k >= 0 && kk <= max_kk) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_kk) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > min_kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
    return out;
}

}  // namespace

std::string format_f32(float v) { return format_float(v, 13, -6); }
std::string format_f64(double v) { return format_float(v, 16, -5); }

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // ASCII eight bytes at a time: worker lines carry megabytes of Base64.
        while (i + 8 <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, sizeof word);
            if ((word & 0x8080808080808080ull) != 0) break;
            i += 8;
        }
        if (i == text.size()) break;
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence(text, i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string repair_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence(text, i, bad);
        if (len == 0) {
            out += kReplacement;
            i += bad;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

void Writer::newline_indent(std::size_t depth) {
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    Level& top = stack_.back();
    if (top.count > 0) out_.push_back(',');
    if (layout_ == Layout::pretty) newline_indent(stack_.size());
    ++top.count;
}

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
    if (!stack_.empty()) {
        Level& top = stack_.back();
        if (top.count > 0) out_.push_back(',');
        if (layout_ == Layout::pretty) newline_indent(stack_.size());
        ++top.count;
    }
    append_quoted(out_, name);
    out_.push_back(':');
    if (layout_ == Layout::pretty) out_.push_back(' ');
    after_key_ = true;
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void Writer::u64(std::uint64_t v) {
    before_value();
    out_ += std::to_string(v);
}

void Writer::i64(std::int64_t v) {
    before_value();
    out_ += std::to_string(v);
}

void Writer::f32(float v) {
    before_value();
    out_ += std::isfinite(v) ? format_f32(v) : std::string("null");
}

void Writer::f64(double v) {
    before_value();
    out_ += std::isfinite(v) ? format_f64(v) : std::string("null");
}

void Writer::string(std::string_view v) {
    before_value();
    append_quoted(out_, v);
}

namespace {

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
