// json_writer: JSON text output shared by every record writer and by `dump`.
// Two layouts of one writer: compact (no whitespace) and pretty (two-space indentation, one
// member per line, `[]`/`{}` for empty containers, no final newline). Floats are written as
// the shortest text that reads back to the same value of their width (an f32 0.85 stays
// "0.85"), integral floats keep ".0", non-finite floats become null. Strings get the standard
// escapes; invalid UTF-8 is replaced by U+FFFD, so writing never fails and never throws.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

char* u64_to(char* p, std::uint64_t v);
char* i64_to(char* p, std::int64_t v);
char* f32_to(char* p, float v);  // null when not finite
char* f64_to(char* p, double v);

// The text with each invalid UTF-8 sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

}  // namespace qm::json
