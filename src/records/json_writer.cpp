#include "records/json_writer.hpp"

#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Bytes a string cannot carry as they are: control characters, the quote, the backslash, and
// every byte of a multi-byte sequence (checked, then copied whole or replaced).
constexpr std::array<bool, 256> kSpecial = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
    return t;
}();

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
    while (i < s.size() && !kSpecial[static_cast<unsigned char>(s[i])]) ++i;
    return i;
}

// Grows the text by at most `most` bytes that `fill(p)` writes from p, returning how many it
// wrote: one capacity check and one length update for a whole run of pieces.
template <class F>
void put(std::string& out, std::size_t most, F&& fill) {
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + most, [&](char* p, std::size_t) { return old + fill(p + old); });
}

bool special_in_word(const char* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const std::uint64_t quote = w ^ (kOnes * '"'), slash = w ^ (kOnes * '\\');
    return ((((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | w) & kHigh) != 0;
}

bool special_in_16(const char* p) {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Compared as signed bytes, 0x80 and above are below 0x20 too.
    const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return _mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, slash))) != 0;
#else
    return special_in_word(p) || special_in_word(p + 8);
#endif
}

// The text quoted as it is: nothing in it needs an escape or a check. Sixteen bytes at a time,
// the last block overlapping the one before rather than reading past the end.
bool plain(std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    if (n >= 16) {
        for (std::size_t i = 0; i + 16 <= n; i += 16)
            if (special_in_16(p + i)) return false;
        return n % 16 == 0 || !special_in_16(p + n - 16);
    }
    if (n >= 8) return !special_in_word(p) && !special_in_word(p + n - 8);
    for (std::size_t i = 0; i < n; ++i)
        if (kSpecial[static_cast<unsigned char>(p[i])]) return false;
    return true;
}

// Two decimal digits a pair, "00" to "99".
constexpr auto kDigitPairs = [] {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) {
        t[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
        t[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
    }
    return t;
}();

constexpr std::uint64_t kPow10[] = {1ull, 10ull, 100ull, 1'000ull, 10'000ull, 100'000ull, 1'000'000ull,
    10'000'000ull, 100'000'000ull, 1'000'000'000ull, 10'000'000'000ull, 100'000'000'000ull, 1'000'000'000'000ull,
    10'000'000'000'000ull, 100'000'000'000'000ull, 1'000'000'000'000'000ull, 10'000'000'000'000'000ull,
    100'000'000'000'000'000ull, 1'000'000'000'000'000'000ull, 10'000'000'000'000'000'000ull};

// How many decimal digits v has (1 for 0).
int decimal_length(std::uint64_t v) {
    const std::uint64_t u = v | 1;  // as many digits (a power of ten is even), and 0 counts one
    const int guess = (static_cast<int>(std::bit_width(u)) * 1233) >> 12;  // log10 of 2^bits, rounded down
    return guess + (u >= kPow10[guess] ? 1 : 0);
}

// The digits of v, two at a time from the last, at places its length fixes. Sizes and counts
// (below 10,000) take a road of their own.
char* unsigned_to(char* p, std::uint64_t v) {
    if (v < 100) {
        if (v < 10) {
            *p = static_cast<char>('0' + v);
            return p + 1;
        }
        std::memcpy(p, &kDigitPairs[2 * v], 2);
        return p + 2;
    }
    if (v < 10'000) {
        const auto x = static_cast<std::uint32_t>(v);
        const std::uint32_t high = x * 5'243 >> 19;  // x / 100 below 43,699
        const std::uint32_t low = x - high * 100;
        if (x >= 1'000) {
            std::memcpy(p, &kDigitPairs[2 * high], 2);
            std::memcpy(p + 2, &kDigitPairs[2 * low], 2);
            return p + 4;
        }
        *p = static_cast<char>('0' + high);
        std::memcpy(p + 1, &kDigitPairs[2 * low], 2);
        return p + 3;
    }
    char* const end = p + decimal_length(v);
    char* q = end;
    while (v >= 100) {
        q -= 2;
        std::memcpy(q, &kDigitPairs[2 * (v % 100)], 2);
        v /= 100;
    }
    if (v >= 10) std::memcpy(q - 2, &kDigitPairs[2 * v], 2);
    else q[-1] = static_cast<char>('0' + v);
    return end;
}

char* signed_to(char* p, std::int64_t v) {
    if (v >= 0) return unsigned_to(p, static_cast<std::uint64_t>(v));
    *p = '-';
    return unsigned_to(p + 1, 0 - static_cast<std::uint64_t>(v));  // the unsigned negation holds INT64_MIN
}

void append_quoted(std::string& out, std::string_view s) {
    if (plain(s)) {  // the common text: quoted as it is
        put(out, s.size() + 2, [&](char* p) {
            *p = '"';
            char* q = text_to(p + 1, s);
            *q = '"';
            return s.size() + 2;
        });
        return;
    }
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

#if defined(__SSE2__)
// The sixteen digits of two numbers below 10^8, each split into halves of four digits, each half
// spread over four 16-bit lanes and divided there by 1000, 100, 10 and 1 (multiplications by
// the reciprocals, the shifts folded in: abcd*4*8389 >> 25 = abcd/1000, *5243 >> 21 = /100,
// *13108 >> 19 = /10, *32768 >> 17 = /1); each lane less ten times its left neighbour is a digit.
void sixteen_digits(char* p, std::uint32_t high, std::uint32_t low) {
    const __m128i x = _mm_set_epi64x(low, high);
    const __m128i ten_thousands = _mm_set1_epi32(static_cast<int>(0xD1B71759));  // x * it >> 45 is x / 10^4
    const __m128i upper = _mm_srli_epi64(_mm_mul_epu32(x, ten_thousands), 45);
    const __m128i lower = _mm_sub_epi32(x, _mm_mul_epu32(upper, _mm_set1_epi32(10'000)));
    // 32-bit lanes: high's two halves, then low's; as 16-bit lanes, times four.
    const __m128i both = _mm_or_si128(upper, _mm_slli_epi64(lower, 32));
    const __m128i halves = _mm_slli_epi16(_mm_packs_epi32(both, _mm_setzero_si128()), 2);
    const __m128i pairs = _mm_unpacklo_epi16(halves, halves);
    const auto digits = [](__m128i spread) {
        const __m128i reciprocals = _mm_set_epi16(-32768, 13108, 5243, 8389, -32768, 13108, 5243, 8389);
        const __m128i shifts = _mm_set_epi16(-32768, 1 << 13, 1 << 11, 1 << 7, -32768, 1 << 13, 1 << 11, 1 << 7);
        const __m128i divided = _mm_mulhi_epu16(_mm_mulhi_epu16(spread, reciprocals), shifts);
        return _mm_sub_epi16(divided, _mm_slli_epi64(_mm_mullo_epi16(divided, _mm_set1_epi16(10)), 16));
    };
    const __m128i bytes =
        _mm_packus_epi16(digits(_mm_unpacklo_epi32(pairs, pairs)), digits(_mm_unpackhi_epi32(pairs, pairs)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_add_epi8(bytes, _mm_set1_epi8('0')));
}
#else
// The eight digits of x (below 10^8), leading zeros included: split in lanes of one word, four
// digits a half, then two a quarter, then one a byte, by multiplications that divide exactly in
// these ranges (x*10486 >> 20 is x/100 below 43,699; x*103 >> 10 is x/10 below 179).
void eight_digits(char* p, std::uint32_t x) {
    std::uint64_t v = x / 10'000 | std::uint64_t{x % 10'000} << 32;
    const std::uint64_t hundreds = (v * 10'486 >> 20) & 0x0000'007F'0000'007Full;
    v = hundreds | (v - hundreds * 100) << 16;
    const std::uint64_t tens = (v * 103 >> 10) & 0x000F'000F'000F'000Full;
    v = (tens | (v - tens * 10) << 8) + 0x3030'3030'3030'3030ull;
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    std::memcpy(p, &v, 8);
}

void sixteen_digits(char* p, std::uint32_t high, std::uint32_t low) {
    eight_digits(p, high);
    eight_digits(p + 8, low);
}
#endif

// The digits of a significand Dragonbox found (1 to 17 of them: never 0, below 10^17), written
// into `all` at the places of a 17-digit number; answers where they start and their count.
std::string_view significand_digits(char (&all)[17], std::uint64_t v) {
    const int n = decimal_length(v);
    const std::uint64_t rest = v % 10'000'000'000'000'000ull;
    all[0] = static_cast<char>('0' + v / 10'000'000'000'000'000ull);
    sixteen_digits(all + 1, static_cast<std::uint32_t>(rest / 100'000'000),
                   static_cast<std::uint32_t>(rest % 100'000'000));
    return {all + 17 - n, static_cast<std::size_t>(n)};
}

// Lays out shortest round-trip digits the way the record files have always shown them:
// positional up to `max_kk` integer digits or down to `min_kk` leading zeros, else "d.ddde±x".
// `exact_below`: integral values under it (every integer there is exact, so its shortest digits
// are its own) take the integer's text and ".0" without the digit search.
// The digits are Dragonbox's, the search behind fmt's own float formatting: the same shortest,
// nearest, ties-to-even digits as std::to_chars' shortest form, found in a fraction of its steps
// and handed over as an integer and an exponent, so nothing is parsed back out of a text.
// Writes at most kNumberRoom bytes from `to` and returns their end.
template <class F>
char* shortest_float_to(char* to, F v, int max_kk, int min_kk, F exact_below) {
    if (v == std::trunc(v) && v < exact_below && v > -exact_below && !(v == 0 && std::signbit(v))) {
        char* q = signed_to(to, static_cast<std::int64_t>(v));
        *q++ = '.';
        *q++ = '0';
        return q;
    }
    char* q = to;
    if (std::signbit(v)) *q++ = '-';
    if (v == 0) return text_to(q, "0.0");
    const auto decimal = fmt::detail::dragonbox::to_decimal(v);  // the sign bit is ignored
    char all[17];
    const std::string_view shortest = significand_digits(all, decimal.significand);
    const char* digits = shortest.data();
    const int n = static_cast<int>(shortest.size());
    const int kk = n + decimal.exponent;  // 10^(kk-1) <= |v| < 10^kk
    const int k = decimal.exponent;
    const auto count = [](int c) { return static_cast<std::size_t>(c); };
    const auto zeros = [&](int c) {
        std::memset(q, '0', count(c));
        q += c;
    };
    if (k >= 0 && kk <= max_kk) {
        q = text_to(q, {digits, count(n)});
        zeros(k);
        q = text_to(q, ".0");
    } else if (kk > 0 && kk <= max_kk) {
        q = text_to(q, {digits, count(kk)});
        *q++ = '.';
        q = text_to(q, {digits + kk, count(n - kk)});
    } else if (kk > min_kk && kk <= 0) {
        assert(-kk <= 6);
        detail::copy_fixed<8>(q, "0.000000");  // at most six places before the digits
        q += 2 - kk;
        q = text_to(q, {digits, count(n)});
    } else {
        *q++ = digits[0];
        if (n > 1) {
            *q++ = '.';
            q = text_to(q, {digits + 1, count(n - 1)});
        }
        *q++ = 'e';
        q = signed_to(q, kk - 1);
    }
    return q;
}

char* finite_f32_to(char* p, float v) { return shortest_float_to(p, v, 13, -6, 16'777'216.0f); }
char* finite_f64_to(char* p, double v) { return shortest_float_to(p, v, 16, -5, 9'007'199'254'740'992.0); }

void append_f32(std::string& out, float v) {
    put(out, kNumberRoom, [&](char* p) { return static_cast<std::size_t>(finite_f32_to(p, v) - p); });
}
void append_f64(std::string& out, double v) {
    put(out, kNumberRoom, [&](char* p) { return static_cast<std::size_t>(finite_f64_to(p, v) - p); });
}

void append_int(std::string& out, std::uint64_t v) {
    put(out, 20, [&](char* p) { return static_cast<std::size_t>(unsigned_to(p, v) - p); });
}
void append_int(std::string& out, std::int64_t v) {
    put(out, 20, [&](char* p) { return static_cast<std::size_t>(signed_to(p, v) - p); });
}

}  // namespace

std::string format_f32(float v) {
    std::string out;
    append_f32(out, v);
    return out;
}
std::string format_f64(double v) {
    std::string out;
    append_f64(out, v);
    return out;
}

bool verbatim(std::string_view text) {
    if (plain(text)) return true;
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
    return is_valid_utf8(text);  // a well-formed sequence is copied whole
}

char* u64_to(char* p, std::uint64_t v) { return unsigned_to(p, v); }
char* i64_to(char* p, std::int64_t v) { return signed_to(p, v); }
char* f32_to(char* p, float v) { return std::isfinite(v) ? finite_f32_to(p, v) : text_to(p, "null"); }
char* f64_to(char* p, double v) { return std::isfinite(v) ? finite_f64_to(p, v) : text_to(p, "null"); }

std::string quoted(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

std::string key_text(std::string_view name) {
    std::string out(1, ',');
    append_quoted(out, name);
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

void Writer::newline_indent(std::size_t depth) {
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
}

void Writer::next_element() {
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
    if (layout_ == Layout::compact && !stack_.empty() && plain(name)) {
        const bool comma = stack_.back().count++ > 0;
        put(out_, name.size() + 4, [&](char* p) {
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
    append_quoted(out_, name);
    after_key();
}

std::string_view Writer::compact_member_key(std::string_view key_text) {
    if (layout_ != Layout::compact || stack_.empty()) return {};
    const bool first = stack_.back().count++ == 0;
    return key_text.substr(first ? 1 : 0);
}

template <class General, class Fill>
void Writer::member_at_once(std::string_view key_text, std::size_t most, General&& general, Fill&& fill) {
    const std::string_view key = compact_member_key(key_text);
    if (key.empty()) {
        quoted_key(key_text);
        general();
        return;
    }
    put(out_, key.size() + most, [&](char* p) { return static_cast<std::size_t>(fill(text_to(p, key)) - p); });
}

void Writer::member_string(std::string_view key_text, std::string_view v) {
    if (!plain(v)) {  // escapes or a check: the general road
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
    member_at_once(key_text, 20, [&] { u64(v); }, [&](char* p) { return unsigned_to(p, v); });
}

void Writer::member_i64(std::string_view key_text, std::int64_t v) {
    member_at_once(key_text, 20, [&] { i64(v); }, [&](char* p) { return signed_to(p, v); });
}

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
    if (std::isfinite(v)) append_f32(out_, v);
    else out_.append("null", 4);
}

void Writer::f64(double v) {
    before_value();
    if (std::isfinite(v)) append_f64(out_, v);
    else out_.append("null", 4);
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
