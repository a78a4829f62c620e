#include "records/json_string_text.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "records/json_writer_parts.hpp"

namespace qm::json {
namespace {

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

// Index of the first special byte at or after i (s.size() when none), eight bytes at a time.
std::size_t plain_run_end(std::string_view s, std::size_t i) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    while (i + 8 <= s.size()) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, sizeof w);
        const std::uint64_t quote = w ^ (kOnes * '"'), slash = w ^ (kOnes * '\\');
        // Nonzero when some byte is below 0x20, a quote, a backslash or 0x80 and above (the
        // zero-byte tests are exact for "any byte", which is all the loop asks).
        const std::uint64_t special =
            ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | w;
        if ((special & kHigh) != 0) break;
        i += 8;
    }
    while (i < s.size() && !detail::kSpecial[static_cast<unsigned char>(s[i])]) ++i;
    return i;
}

}  // namespace

namespace detail {

void append_escaped(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        // Runs that need no escape (most of every text: paths, dates, Base64 payloads) go in whole.
        const std::size_t run = plain_run_end(s, i);
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            if (i == s.size()) break;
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
            default: {
                const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(esc, sizeof esc);
            }
        }
        ++i;
    }
    out.push_back('"');
}

}  // namespace detail

bool verbatim(std::string_view text) {
    if (detail::plain(text)) return true;
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
    return is_valid_utf8(text);  // a well-formed sequence is copied whole
}

std::string quoted(std::string_view text) {
    std::string out;
    detail::append_quoted(out, text);
    return out;
}

std::string key_text(std::string_view name) {
    std::string out(1, ',');
    detail::append_quoted(out, name);
    out.push_back(':');
    return out;
}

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

}  // namespace qm::json
