// json_writer_parts: the pieces of JSON text that the writer's files share (the writer itself,
// the string texts, the number texts): one growth of a text for a run of pieces, the test for a
// text quoted as it is, and the digits of an integer. Inline, for they sit on every member's road.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "records/json_string_text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm::json::detail {

// Grows the text by at most `most` bytes that `fill(p)` writes from p, returning how many it
// wrote: one capacity check and one length update for a whole run of pieces.
template <class F>
inline void put(std::string& out, std::size_t most, F&& fill) {
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + most, [&](char* p, std::size_t) { return old + fill(p + old); });
}

// Bytes a string cannot carry as they are: control characters, the quote, the backslash, and
// every byte of a multi-byte sequence (checked, then copied whole or replaced).
inline constexpr std::array<bool, 256> kSpecial = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
    return t;
}();

inline bool special_in_word(const char* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const std::uint64_t quote = w ^ (kOnes * '"'), slash = w ^ (kOnes * '\\');
    return ((((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | w) & kHigh) != 0;
}

inline bool special_in_16(const char* p) {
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
inline bool plain(std::string_view s) {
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
inline constexpr auto kDigitPairs = [] {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) {
        t[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
        t[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
    }
    return t;
}();

inline constexpr std::uint64_t kPow10[] = {1ull, 10ull, 100ull, 1'000ull, 10'000ull, 100'000ull, 1'000'000ull,
    10'000'000ull, 100'000'000ull, 1'000'000'000ull, 10'000'000'000ull, 100'000'000'000ull, 1'000'000'000'000ull,
    10'000'000'000'000ull, 100'000'000'000'000ull, 1'000'000'000'000'000ull, 10'000'000'000'000'000ull,
    100'000'000'000'000'000ull, 1'000'000'000'000'000'000ull, 10'000'000'000'000'000'000ull};

// How many decimal digits v has (1 for 0).
inline int decimal_length(std::uint64_t v) {
    const std::uint64_t u = v | 1;  // as many digits (a power of ten is even), and 0 counts one
    const int guess = (static_cast<int>(std::bit_width(u)) * 1233) >> 12;  // log10 of 2^bits, rounded down
    return guess + (u >= kPow10[guess] ? 1 : 0);
}

// The digits of v, two at a time from the last, at places its length fixes. Sizes and counts
// (below 10,000) take a road of their own.
inline char* unsigned_to(char* p, std::uint64_t v) {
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

inline char* signed_to(char* p, std::int64_t v) {
    if (v >= 0) return unsigned_to(p, static_cast<std::uint64_t>(v));
    *p = '-';
    return unsigned_to(p + 1, 0 - static_cast<std::uint64_t>(v));  // the unsigned negation holds INT64_MIN
}

// The text as a JSON string, quotes included: as it is when it is plain, else escaped (the
// invalid UTF-8 in it replaced) by append_escaped.
void append_escaped(std::string& out, std::string_view s);
inline void append_quoted(std::string& out, std::string_view s) {
    if (plain(s)) {  // the common text: quoted as it is
        put(out, s.size() + 2, [&](char* p) {
            *p = '"';
            char* q = text_to(p + 1, s);
            *q = '"';
            return s.size() + 2;
        });
        return;
    }
    append_escaped(out, s);
}

// A finite float's shortest round-trip text (format_f32, format_f64) appended.
void append_f32(std::string& out, float v);
void append_f64(std::string& out, double v);

}  // namespace qm::json::detail
