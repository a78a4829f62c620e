// json_string_text: the text of JSON strings, exactly as Writer::string writes it: a text quoted
// (standard escapes, invalid UTF-8 replaced by U+FFFD), a member's key made once for
// Writer::quoted_key, the UTF-8 check and repair, and the copies a record written at once lays
// its texts out with (Writer::raw_value).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm::json {

// The text as a JSON string, quotes included, exactly as Writer::string writes it.
std::string quoted(std::string_view text);
// A member's key as Writer::quoted_key takes it: a comma, the quoted name and a colon.
std::string key_text(std::string_view name);

// Pieces of compact text for Writer::raw_value, each the bytes the writer writes for that text,
// returning the end of what it wrote.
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
__attribute__((always_inline)) inline char* text_to(char* p, std::string_view text) {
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
// The same copy, the bytes scanned as they go: `unusual` gains bits when a byte is one that
// Writer::string escapes or checks (a control byte, a quote, a backslash, any byte of 0x80 and
// above). The copy is what Writer::string writes between its quotes when `unusual` stays 0, or
// else when verbatim(text); the caller asks that only then, for texts outside ASCII are rare.
__attribute__((always_inline)) inline char* scanned_text_to(char* p, std::string_view text, unsigned& unusual) {
    const std::size_t n = text.size();
    const char* t = text.data();
#if defined(__SSE2__)
    // Compared as signed bytes, 0x80 and above are below 0x20 too.
    const auto mask = [](__m128i v) {
        const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
        const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
        const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, slash))));
    };
    if (n > 16) {
        // Sixteen bytes a step, the last step overlapping the one before rather than reading past
        // the end; the texts of a hit (paths, dates) mostly take two steps and no loop.
        unsigned m = 0;
        for (std::size_t i = 16; i + 16 < n; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), v);
            m |= mask(v);
        }
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + n - 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + n - 16), b);
        unusual |= m | mask(a) | mask(b);
    } else if (n >= 8) {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(t));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(t + n - 8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), a);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p + n - 8), b);
        unusual |= mask(_mm_unpacklo_epi64(a, b));
    } else if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, t, 4);
        std::memcpy(&b, t + n - 4, 4);
        std::memcpy(p, &a, 4);
        std::memcpy(p + n - 4, &b, 4);
        unusual |= mask(_mm_cvtsi64_si128(static_cast<long long>(a | std::uint64_t{b} << 32))) & 0xFF;
    } else if (n > 0) {
        // Bytes 0, n/2 and n-1 are every byte of a text of one to three.
        const auto a = static_cast<unsigned char>(t[0]), b = static_cast<unsigned char>(t[n / 2]),
                   c = static_cast<unsigned char>(t[n - 1]);
        p[0] = static_cast<char>(a), p[n / 2] = static_cast<char>(b), p[n - 1] = static_cast<char>(c);
        unusual |= mask(_mm_cvtsi32_si128(static_cast<int>(a | b << 8 | c << 16))) & 0x7;
    }
    return p + n;
#else
    unusual |= verbatim(text) ? 0u : 1u;  // what the contract asks, without the speed
    return text_to(p, text);
#endif
}

// The text with each invalid UTF-8 sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

}  // namespace qm::json
