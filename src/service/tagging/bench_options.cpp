/*
 * Turns the benchmark's arguments into a BenchOptions and reports no errors: text that does not
 * read becomes a default. read_bench_options walks the arguments once and hands each number to one
 * of the two parsers. A threshold must pass the grammar check before std::from_chars converts it,
 * because from_chars alone accepts more forms. No state is kept between calls.
 */
#include "service/tagging/bench_options.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace qm::service {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only a is folded to lower case, so b has to be passed in lower case.
bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// The decimal floating-point grammar by itself. from_chars alone is wider: after a "+" is cut
// it takes a second sign ("+-1" read as -1) and "nan(…)" forms.
bool is_decimal_float(std::string_view s) {
    // At most one sign is cut, so "+-1" fails later: no digit stands where the second sign is.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    for (std::string_view word : {"inf", "infinity", "nan"}) {
        if (equals_ascii_ignoring_case(s, word)) return true;
    }
    std::size_t i = 0, digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    // Digits on either side of the point are enough: "5." and ".5" pass, "." and an empty text do
    // not.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    return i == s.size();
}

}  // namespace

std::uint64_t parse_bench_top_k(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // "12x" stops before the end, "-3" has no unsigned reading and 18446744073709551616 overflows:
    // each gives 5, and so does a lone "+".
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return 5;
    return n;
}

float parse_bench_threshold(std::string_view v) {
    if (!is_decimal_float(v)) return 0.26f;
    std::string_view s = v;
    // The grammar check has ruled out empty text, so front() is valid here. from_chars refuses a
    // leading "+", hence the cut.
    if (s.front() == '+') s.remove_prefix(1);
    const char* last = s.data() + s.size();
    float t = 0;
    auto [end, ec] = std::from_chars(s.data(), last, t);
    if (ec == std::errc::result_out_of_range && end == last) {
        // A decimal number past float's range still reads, rounded: to infinity above it, to zero
        // below it ("1e39" asks for no tags at all, not for the default).
        long double wide = 0;
        auto [wide_end, wide_ec] = std::from_chars(s.data(), last, wide);
        if (wide_ec == std::errc() && wide_end == last) {
            const long double overflow = std::ldexp(1.0L, 128) - std::ldexp(1.0L, 103);  // FLT_MAX + half an ulp
            constexpr float inf = std::numeric_limits<float>::infinity();
            // From this bound on, rounding to nearest leaves float's range: "1e39" gives infinity
            // and "-1e39" minus infinity, while "1e-60" goes on to the cast and becomes zero.
            if (std::fabs(wide) >= overflow) return std::signbit(wide) ? -inf : inf;
            return static_cast<float>(wide);
        }
    }
    if (ec != std::errc() || end != last) return 0.26f;
    return t;
}

BenchOptions read_bench_options(std::span<const std::string_view> args) {
    BenchOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        const bool has_value = i + 1 < args.size();
        // The next argument is taken whatever it looks like: in "--topk --out x" the text "--out"
        // is read as the number, which gives 5, and x is then skipped.
        if (a == "--topk" && has_value) o.top_k = parse_bench_top_k(args[++i]);
        else if (a == "--threshold" && has_value) o.threshold = parse_bench_threshold(args[++i]);
        else if (a == "--out" && has_value) o.out = std::string(args[++i]);
    }
    return o;
}

}  // namespace qm::service
