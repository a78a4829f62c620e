#include "records/json_text_source.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "records/json_string_text.hpp"

namespace qm::json::detail {
namespace {

// Writes one to four bytes, with six payload bits in each byte after the first. U+00E9, for
// example, becomes 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9. Surrogates are not checked for here;
// parse_string has already refused or combined them.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

// Expects a string to be next, as peek() reports it: parse_string steps over the first byte
// without looking at it.
Result<std::string> TextSource::read_string() {
    skip_ws();
    std::string out;
    if (auto r = parse_string(out); !r) return std::unexpected(r.error());
    return out;
}

// Each digit moves the value up four bits, so 00e9 runs through 0, 0, 14 and 233. Exactly four
// digits are needed, in either letter case, and the cursor stops on the first byte that is not
// one.
Result<std::uint32_t> TextSource::hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        if (eof()) return fail_here("EOF while parsing a string");
        const char c = cur();
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return fail_peek("invalid escape");
        ++pos_;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
}

// Appends to `out` without clearing it, so a caller that reuses a buffer clears it first, as
// next_key does. After a failure `out` may hold the part decoded so far.
Result<void> TextSource::parse_string(std::string& out) {
    ++pos_;  // the opening quote
    while (true) {
        std::size_t run = pos_;
        while (run < t_.size()) {
            const auto c = static_cast<unsigned char>(t_[run]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++run;
        }
        if (run > pos_) {
            // A run ends only at an ASCII byte or at the end of the text, so it cannot split a
            // valid multi-byte sequence and may be checked by itself.
            const std::string_view chunk = t_.substr(pos_, run - pos_);
            if (!is_valid_utf8(chunk)) {
                pos_ = run;
                return fail_here("invalid unicode code point");
            }
            out.append(chunk);
            pos_ = run;
        }
        if (eof()) return fail_here("EOF while parsing a string");
        const char c = cur();
        ++pos_;
        if (c == '"') return {};
        if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        if (eof()) return fail_here("EOF while parsing a string");
        const char e = cur();
        ++pos_;
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                auto cp = hex4();
                if (!cp) return std::unexpected(cp.error());
                std::uint32_t u = *cp;
                // A low surrogate (DC00 to DFFF) means something only after a high one, so on its
                // own it is refused.
                if (u >= 0xDC00 && u <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
                if (u >= 0xD800 && u <= 0xDBFF) {
                    if (eof()) return fail_here("EOF while parsing a string");
                    if (cur() != '\\' || pos_ + 1 >= t_.size() || t_[pos_ + 1] != 'u') {
                        return fail_peek("unexpected end of hex escape");
                    }
                    pos_ += 2;
                    auto low = hex4();
                    if (!low) return std::unexpected(low.error());
                    if (*low < 0xDC00 || *low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
                    // Each half carries ten bits of the offset above 0x10000: D83D DE00 gives
                    // 0x10000 + 0xF400 + 0x200 = 0x1F600.
                    u = 0x10000 + ((u - 0xD800) << 10) + (*low - 0xDC00);
                }
                append_utf8(out, u);
                break;
            }
            default: return fail_here("invalid escape");
        }
    }
}

// The scan must come before the conversion, because from_chars alone would take forms that JSON
// forbids, such as 01 or inf. Scanning stops at the first byte that cannot continue the number,
// and that byte stays unread.
Result<Number> TextSource::read_number() {
    skip_ws();
    const std::size_t start = pos_;
    const bool negative = !eof() && cur() == '-';
    if (negative) ++pos_;
    if (eof()) return fail_here("EOF while parsing a value");
    // A leading zero has to be the whole integer part: 0 and 0.5 pass, 01 is refused.
    if (cur() == '0') {
        ++pos_;
        if (!eof() && is_digit(cur())) return fail_peek("invalid number");
    } else if (is_digit(cur())) {
        while (!eof() && is_digit(cur())) ++pos_;
    } else {
        return fail_peek("invalid number");
    }
    bool floating = false;
    if (!eof() && cur() == '.') {
        floating = true;
        ++pos_;
        if (eof()) return fail_here("EOF while parsing a value");
        if (!is_digit(cur())) return fail_peek("invalid number");
        while (!eof() && is_digit(cur())) ++pos_;
    }
    if (!eof() && (cur() == 'e' || cur() == 'E')) {
        floating = true;
        ++pos_;
        if (!eof() && (cur() == '+' || cur() == '-')) ++pos_;
        if (eof()) return fail_here("EOF while parsing a value");
        if (!is_digit(cur())) return fail_peek("invalid number");
        while (!eof() && is_digit(cur())) ++pos_;
    }
    const std::string_view token = t_.substr(start, pos_ - start);
    Number n;
    if (!floating) {
        const std::string_view digits = negative ? token.substr(1) : token;
        std::uint64_t magnitude = 0;
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        // Conversion fails here only when the digits need more than 64 bits: 18446744073709551615
        // is still an unsigned integer, one more falls through to the double.
        if (r.ec == std::errc()) {
            if (!negative) {
                n.type = Number::Type::unsigned_int;
                n.u = magnitude;
                return n;
            }
            constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
            // The magnitude 2^63 has no positive signed counterpart to negate, so it maps to min()
            // directly. Zero is left out because an integer cannot keep the sign of -0.
            if (magnitude != 0 && magnitude <= kMinMagnitude) {
                n.type = Number::Type::negative_int;
                n.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
                return n;
            }
        }
        // Integers beyond 64 bits (and -0) are read as floats.
    }
    double v = 0;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow has no float.
        const auto e = token.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && e + 1 < token.size() && token[e + 1] == '-';
        if (!tiny) return fail_here("number out of range");
        v = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
        return fail_here("invalid number");
    }
    n.type = Number::Type::floating;
    n.f = v;
    return n;
}

}  // namespace qm::json::detail
