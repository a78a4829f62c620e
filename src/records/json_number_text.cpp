#include "records/json_number_text.hpp"

#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "records/json_writer_parts.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm::json {
namespace {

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
    const int n = detail::decimal_length(v);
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
        char* q = detail::signed_to(to, static_cast<std::int64_t>(v));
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
        q = detail::signed_to(q, kk - 1);
    }
    return q;
}

char* finite_f32_to(char* p, float v) { return shortest_float_to(p, v, 13, -6, 16'777'216.0f); }
char* finite_f64_to(char* p, double v) { return shortest_float_to(p, v, 16, -5, 9'007'199'254'740'992.0); }

}  // namespace

namespace detail {

void append_f32(std::string& out, float v) {
    detail::put(out, kNumberRoom, [&](char* p) { return static_cast<std::size_t>(finite_f32_to(p, v) - p); });
}
void append_f64(std::string& out, double v) {
    detail::put(out, kNumberRoom, [&](char* p) { return static_cast<std::size_t>(finite_f64_to(p, v) - p); });
}

}  // namespace detail

std::string format_f32(float v) {
    std::string out;
    detail::append_f32(out, v);
    return out;
}
std::string format_f64(double v) {
    std::string out;
    detail::append_f64(out, v);
    return out;
}

char* u64_to(char* p, std::uint64_t v) { return detail::unsigned_to(p, v); }
char* i64_to(char* p, std::int64_t v) { return detail::signed_to(p, v); }
char* f32_to(char* p, float v) { return std::isfinite(v) ? finite_f32_to(p, v) : text_to(p, "null"); }
char* f64_to(char* p, double v) { return std::isfinite(v) ? finite_f64_to(p, v) : text_to(p, "null"); }

}  // namespace qm::json
