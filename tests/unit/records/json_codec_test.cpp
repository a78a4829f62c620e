/*
 * Tests the JSON codec from number and string text, through syntax errors, up to structs mapped by
 * a schema. The sample namespace holds structs whose json_schema overloads are picked by a Tag
 * argument; the reference namespace holds slow, plain writers that serve as the yardstick for the
 * fast ones. Writer tests compare bytes with literal text, with the reference, or with a second
 * road through the same writer. Record tests send data through text and through a Value tree,
 * which differ in key order and in how a float is spelled.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "records/json_codec.hpp"

namespace json = qm::json;

namespace sample {

// Both fields are required, unlike those of Sample, so missing-field errors are tested with it,
// alone or as an element of Sample::items.
struct Inner {
    std::string name;
    std::uint64_t at = 0;
    bool operator==(const Inner&) const = default;
};

// Tag<Inner> has sample among its associated namespaces, so an unqualified json_schema call inside
// the codec can reach this overload without knowing the namespace.
inline const auto& json_schema(json::Tag<Inner>) {
    // Built once, on the first call, and static because a reference to it is returned. The order
    // counts: when both keys are missing, the error names name, the first in the table.
    static const auto s =
        json::record("Inner", json::required("name", &Inner::name), json::required("at", &Inner::at));
    return s;
}

struct Sample {
    std::string title;
    std::uint32_t count = 0;
    std::int32_t turn = 0;
    float ratio = 0;
    double speed = 0;
    bool on = false;
    // note and hint have the same type but different schema entries: an absent note is written as
    // null, an absent hint is left out.
    std::optional<std::string> note;
    std::optional<std::string> hint;
    std::vector<std::string> tags;
    std::map<std::string, std::vector<std::string>> groups;
    std::vector<Inner> items;
    std::optional<std::uint64_t> limit;
    // The struct default is 0 but the schema gives 5 for a missing key, so a test can tell which
    // of the two was applied.
    std::uint64_t delay = 0;
    bool operator==(const Sample&) const = default;
};

inline const auto& json_schema(json::Tag<Sample>) {
    // This order is both the order of written text and the order of the array form, where ["t", 3]
    // fills title and count. The 5u on delay applies only when the key is missing; a written 0
    // stays 0.
    static const auto s = json::record(
        "Sample", json::field("title", &Sample::title), json::field("count", &Sample::count),
        json::field("turn", &Sample::turn), json::field("ratio", &Sample::ratio), json::field("speed", &Sample::speed),
        json::field("on", &Sample::on), json::field("note", &Sample::note), json::omit_absent("hint", &Sample::hint),
        json::field("tags", &Sample::tags), json::field("groups", &Sample::groups),
        json::field("items", &Sample::items), json::field("limit", &Sample::limit),
        json::field("delay", &Sample::delay, 5u));
    return s;
}

// A record of texts and numbers, written member by member (Flat) and at once (FlatAtOnce).
struct Flat {
    std::string path;
    double similarity = 0;
    float ratio = 0;
    std::optional<std::string> note;
    std::optional<std::uint32_t> width;
    std::optional<std::int32_t> rating;
    std::int64_t turn = 0;
    std::uint64_t size = 0;
    std::optional<std::string> hint;  // left out when absent
};
// Adds no data, so one object can be written as FlatAtOnce and, through a const Flat&, as Flat.
// Only the static type then decides the road, and the two texts must be equal.
struct FlatAtOnce : Flat {};

inline const auto& flat_schema() {
    // One of the keys contains a quote, so the escaping of keys is tested on both roads, not just
    // that of values.
    static const auto s = json::record(
        "Flat", json::field("path", &Flat::path), json::field("similarity", &Flat::similarity),
        json::field("ratio", &Flat::ratio), json::field("no\"te", &Flat::note), json::field("width", &Flat::width),
        json::field("rating", &Flat::rating), json::field("turn", &Flat::turn), json::field("size", &Flat::size),
        json::omit_absent("hint", &Flat::hint));
    return s;
}
inline const auto& json_schema(json::Tag<Flat>) { return flat_schema(); }
inline const auto& json_schema(json::Tag<FlatAtOnce>) { return flat_schema(); }
// Returning true for this tag opts the type into being written at once. Flat has no such overload
// and stays on the member road.
inline constexpr bool json_at_once(json::Tag<FlatAtOnce>) { return true; }

// A record composed into another (Part into Held), its fields among the holder's own; Held is
// written member by member, HeldAtOnce at once.
struct Part {
    std::optional<std::string> place;
    std::uint32_t width = 0;
    bool operator==(const Part&) const = default;
};
struct Held {
    std::string path;
    Part part;
    std::optional<std::int32_t> rating;
    bool operator==(const Held&) const = default;
};
struct HeldAtOnce : Held {};

inline const auto& held_schema() {
    // Each within entry names the Part member and one field inside it, so place and width count as
    // fields of Held. That makes four in all, in the order path, place, width, rating, which the
    // array form follows too.
    static const auto s = json::record("Held", json::field("path", &Held::path),
                                       json::within(&Held::part, json::field("place", &Part::place)),
                                       json::within(&Held::part, json::required("width", &Part::width)),
                                       json::field("rating", &Held::rating));
    return s;
}
inline const auto& json_schema(json::Tag<Held>) { return held_schema(); }
inline const auto& json_schema(json::Tag<HeldAtOnce>) { return held_schema(); }
inline constexpr bool json_at_once(json::Tag<HeldAtOnce>) { return true; }

// hint and limit stay unset, so the tests can see one left out and the other written as null, and
// can set them where a full record is needed.
Sample full() {
    Sample s;
    s.title = "t\"1\n";
    s.count = 4294967295u;
    s.turn = -90;
    // No float equals 0.85 exactly. Record text prints the float's own shortest digits, 0.85,
    // while the value form widens it and prints 0.8500000238418579.
    s.ratio = 0.85f;
    s.speed = 3;
    s.on = true;
    s.note = "n";
    s.tags = {"b", "a"};
    s.groups = {{"/p", {"x"}}, {"/a", {}}};
    s.items = {{"directml", 17}};
    // Differs from the schema's 5 for a missing key, so a round trip proves that a written zero is
    // not taken for an absent one.
    s.delay = 0;
    return s;
}

}  // namespace sample

using sample::Inner;
using sample::Sample;

namespace reference {

// The float layout as first written: the shortest scientific digits, laid out positionally up
// to max_kk integer digits or min_kk leading zeros. The writer's own (allocation-free, with an
// integer shortcut) must give the same bytes for every value.
template <class F>
std::string layout(F v, int max_kk, int min_kk) {
    // Without a precision, to_chars gives the fewest digits that read back to the same F, so a
    // float must not be widened first. 64 bytes are plenty: the longest double in this form takes
    // 24.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view t(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    // The sign is taken off first so the digit arithmetic sees only a magnitude. It also keeps
    // negative zero: "-0e+00" ends as "-0.0".
    if (t.front() == '-') {
        out.push_back('-');
        t.remove_prefix(1);
    }
    const std::size_t e = t.find('e');
    std::string digits;
    for (char c : t.substr(0, e))
        if (c != '.') digits.push_back(c);
    const int exp = std::stoi(std::string(t.substr(e + 1)));
    // n is the number of digits, kk the place of the decimal point counted from the first digit,
    // and k the zeros needed after the last. For 12.5 the digits are 125, so n = 3, kk = 2 and k =
    // -1.
    const int n = static_cast<int>(digits.size()), kk = exp + 1, k = kk - n;
    // Whole numbers: 1e15 has the digit 1, kk = 16 and k = 15, so fifteen zeros and ".0" follow.
    // With max_kk at 16, 1e16 has kk = 17 and falls through to the exponent form.
    if (k >= 0 && kk <= max_kk) return out + digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
    // Here k is negative, so the point falls inside the digits: 125 with kk = 2 becomes 12.5.
    if (kk > 0 && kk <= max_kk) return out + digits.substr(0, kk) + "." + digits.substr(kk);
    // Small fractions: 0.00001 has kk = -4, above a min_kk of -5, so four zeros go between the
    // point and the 1. For 1e-6, kk is -5 and the test fails, which leaves the exponent form.
    if (kk > min_kk && kk <= 0) return out + "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
    // A single digit takes no point, as in 1e16; with more, the point follows the first, so 15
    // with kk = 18 becomes 1.5e17.
    return out + digits.substr(0, 1) + (n > 1 ? "." + digits.substr(1) : "") + "e" + std::to_string(kk - 1);
}

// A string as JSON, one byte at a time: invalid UTF-8 repaired first, then each ASCII byte
// that needs it escaped.
std::string quoted(std::string_view text) {
    // Repair comes before the loop, so a stray 0xff is already the three bytes EF BF BD here, and
    // they pass through the default branch unchanged.
    std::string out = "\"";
    for (char ch : json::repair_utf8(text)) {
        // char may be signed; without the cast, bytes from 0x80 up would be negative, fall below
        // 0x20 and be escaped as control characters.
        const auto c = static_cast<unsigned char>(ch);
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
                    char esc[8];
                    // Six characters and the terminator fit in the eight bytes, as c is below 0x20
                    // here.
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out.push_back(ch);
                }
        }
    }
    return out + "\"";
}

}  // namespace reference

TEST(JsonFloatText, ShortestTextOfItsWidth) {
    struct Case { std::string got; const char* want; const char* why; };
    const Case cases[] = {
        {json::format_f32(0.85f), "0.85", "f32 keeps its own shortest digits"},
        {json::format_f64(static_cast<double>(0.85f)), "0.8500000238418579", "widened f32"},
        {json::format_f32(0.1f), "0.1", "f32 0.1"},
        {json::format_f64(static_cast<double>(0.1f)), "0.10000000149011612", "widened 0.1"},
        {json::format_f32(3.0f), "3.0", "integral keeps .0"},
        {json::format_f64(12.5), "12.5", "plain fraction"},
        {json::format_f64(0.0), "0.0", "zero"},
        {json::format_f64(-0.0), "-0.0", "negative zero"},
        {json::format_f64(1e15), "1000000000000000.0", "largest positional f64"},
        {json::format_f64(1e16), "1e16", "exponent form above 16 digits"},
        {json::format_f64(1.5e17), "1.5e17", "exponent with fraction"},
        {json::format_f64(0.00001), "0.00001", "smallest positional f64"},
        {json::format_f64(1e-6), "1e-6", "negative exponent"},
        {json::format_f32(1e20f), "1e20", "f32 exponent form"},
        {json::format_f32(1.5e-7f), "1.5e-7", "f32 small"},
        {json::format_f32(1234567.0f), "1234567.0", "f32 integral"},
        {json::format_f64(5e-324), "5e-324", "smallest subnormal"},
        {json::format_f64(-2.5), "-2.5", "negative"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.why;
}

// Random bit patterns, not random values, spread the numbers over the whole exponent range,
// subnormals included. The fixed seed makes a failure repeatable.
TEST(JsonFloatText, RoundTripsThroughTheReader) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::uint32_t> bits32;
    std::uniform_int_distribution<std::uint64_t> bits64;
    for (int i = 0; i < 20000; ++i) {
        const std::uint32_t b = bits32(rng);
        float f;
        std::memcpy(&f, &b, sizeof f);
        // NaN and infinity have no JSON number to read back. Skipping a float also skips the
        // double of the same round.
        if (!std::isfinite(f)) continue;
        auto back = json::parse<float>(json::format_f32(f));
        ASSERT_TRUE(back) << json::format_f32(f);
        ASSERT_EQ(*back, f) << json::format_f32(f);

        const std::uint64_t b64 = bits64(rng);
        double d;
        std::memcpy(&d, &b64, sizeof d);
        if (!std::isfinite(d)) continue;
        auto back64 = json::parse<double>(json::format_f64(d));
        ASSERT_TRUE(back64) << json::format_f64(d);
        ASSERT_EQ(*back64, d) << json::format_f64(d);
    }
}

// A number can fit a double and still overflow a float. Such text has to be refused, as 1e39 would
// otherwise be stored as infinity, while 1e-50 is below the smallest float and may become zero.
TEST(JsonFloatText, AFloatBeyondTheF32RangeIsRefused) {
    struct Case { const char* text; bool ok; const char* why; };
    const Case cases[] = {
        {"3.4028234663852886e38", true, "largest float"},
        {"-3.4028234663852886e38", true, "most negative float"},
        {"1e39", false, "beyond float"},
        {"-1e300", false, "far beyond float, negative"},
        {"1e-50", true, "underflow reads as zero"},
    };
    for (const auto& c : cases) {
        auto r = json::parse<float>(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.why;
        if (!r) EXPECT_NE(r.error().message.find("expected f32"), std::string::npos) << r.error().message;
        else EXPECT_TRUE(std::isfinite(*r)) << c.why;
    }
    // The same 1e39 is fine here: the limit belongs to the type being read, not to the number
    // syntax.
    auto wide = json::parse<double>("1e39");
    ASSERT_TRUE(wide) << "f64 keeps the wide value";
}

TEST(JsonWriter, Utf8CheckFindsABadByteAnywhereInALongText) {
    const std::string plain(1000, 'A');
    struct Case { std::string text; bool valid; const char* why; };
    // Counted in eight-byte words, 13 plain bytes put the bad one in the middle of the second
    // word, and 9 put a three-byte character just past a word's edge. The cut sequence after 16
    // begins exactly at an edge, with the text ending inside it.
    const Case cases[] = {
        {plain, true, "ASCII only"},
        {plain + "\xff", false, "stray byte at the end"},
        {plain.substr(0, 13) + "\xff" + plain, false, "stray byte inside the word loop"},
        {plain.substr(0, 9) + "漢" + plain.substr(0, 7) + "é", true, "multi-byte characters between runs"},
        {plain.substr(0, 16) + "\xe6\xbc", false, "truncated sequence at the end"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::is_valid_utf8(c.text), c.valid) << c.why;
}

TEST(JsonWriter, EscapesAndRepairsUtf8) {
    struct Case { std::string in; std::string want; const char* why; };
    // The number of replacements follows the sequence: E2 82 is a valid start cut short and gives
    // one, while ED A0 80 and C0 AF can never start a character and give one for each byte.
    // Literals such as "a\xff" "b" are split because a hex escape would swallow the b as another
    // digit.
    const Case cases[] = {
        {"a\"b\\c", R"("a\"b\\c")", "quote and backslash"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")", "short escapes"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")", "other control characters"},
        {"\x7f/", "\"\x7f/\"", "DEL and slash stay as they are"},
        {"é漢😀", "\"é漢😀\"", "valid UTF-8 is written as is"},
        {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\"", "stray byte"},
        {"\xe2\x82", "\"\xEF\xBF\xBD\"", "truncated sequence is one replacement"},
        {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", "encoded surrogate"},
        {"\xf0\x9f\x98" "A", "\"\xEF\xBF\xBD" "A\"", "truncated four-byte sequence"},
        {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", "overlong form"},
        {"0123456789abcdef\"0123456789\n", R"("0123456789abcdef\"0123456789\n")", "escapes after long plain runs"},
        {"0123456789abcdef\xff", "\"0123456789abcdef\xEF\xBF\xBD\"", "stray byte after a long run"},
    };
    for (const auto& c : cases) {
        json::Writer w;
        w.string(c.in);
        EXPECT_EQ(w.text(), c.want) << c.why;
        // Whatever bytes went in, the output itself must be valid UTF-8.
        EXPECT_TRUE(json::is_valid_utf8(w.text())) << c.why;
    }
    // A tree holding bad bytes (a non-UTF-8 file name) still dumps.
    json::Value v = {{"path", std::string("/photos/\xff.jpg")}};
    EXPECT_EQ(json::dump(v), "{\"path\":\"/photos/\xEF\xBF\xBD.jpg\"}");
}

TEST(JsonFloatText, WriterLayoutMatchesTheReferenceForEveryKindOfValue) {
    // 9007199254740992 is 2^53. Beyond it doubles step by two, so 9007199254740994 is the next
    // one, and the values around it test where whole numbers stop being exact.
    std::vector<double> doubles = {0.0, -0.0, 1.0, -1.0, 0.5, 1e15, 1e16, 9007199254740991.0, 9007199254740992.0,
                                   9007199254740994.0, -9007199254740992.0, 123456789012345.0, 1e21, 1e-5, 1e-6,
                                   std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()};
    // 16777216 is 2^24, the same edge for floats. 1e13f and 9999999827968.0f are the same float:
    // the exact value has 13 integer digits, but its shortest digits are a lone 1 with kk = 14, so
    // it takes the exponent form.
    std::vector<float> floats = {0.0f, -0.0f, 1.0f, 16777215.0f, 16777216.0f, 16777218.0f, -16777216.0f, 1e13f,
                                 1e12f, 9999999827968.0f, 0.85f, 1e-6f, 1e-7f, std::numeric_limits<float>::max()};
    std::mt19937_64 rng(11);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t b = rng();
        double d;
        std::memcpy(&d, &b, sizeof d);
        if (std::isfinite(d)) doubles.push_back(d);
        const auto b32 = static_cast<std::uint32_t>(b >> 17);
        float f;
        std::memcpy(&f, &b32, sizeof f);
        if (std::isfinite(f)) floats.push_back(f);
        // Integral values of every size, where the writer takes its shortcut or just misses it.
        const double whole = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 64));
        // whole starts as a 53-bit integer, which a double holds exactly, and is divided by a
        // power of two from 2^0 to 2^63. Dropping the fraction leaves whole numbers of every
        // length from 53 bits down to zero.
        doubles.push_back(std::trunc(whole));
        doubles.push_back(-std::trunc(whole));
        floats.push_back(std::trunc(static_cast<float>(whole)));
        // Fractions of the positional range, which the writer lays out with to_chars' fixed form,
        // and scores as they are written (an f32 widened).
        const auto mantissa = static_cast<double>(rng() >> 11) / 9007199254740992.0;
        // mantissa is in [0, 1), so the first factor is in [1, 2), and the exponent runs from -18
        // to 53. The results reach from about 3.8e-6 to 1.8e16, a little past both ends of the f64
        // positional range.
        const double scaled = std::ldexp(1.0 + mantissa, static_cast<int>(rng() % 72) - 18);
        doubles.push_back(i % 2 ? scaled : -scaled);
        floats.push_back(static_cast<float>(i % 2 ? -scaled : scaled));
        doubles.push_back(static_cast<double>(static_cast<float>(mantissa)));
        // Similarities as the searches report them: 1 - d/2 of a float distance d = 1 - score.
        const float score = static_cast<float>(mantissa * 2.0 - 1.0);
        doubles.push_back(1.0 - 0.5 * static_cast<double>(1.0f - score));
    }
    // Where the positional road starts and ends, and digits that round up to a power of ten.
    for (float f : {1e-5f, 0.99999e-5f, 1.00001e-5f, 9.9999997e-6f, 1e-4f, 0.099999994f, 0.85f, 8388607.5f,
                    4194303.75f, 16777215.0f, 0.1f, 0.2f, 0.3f, 123.456f, 1.0000001f}) {
        // The closest neighbours on both sides are added too, so a cut-off that is wrong by a
        // single float is caught.
        for (float g : {f, std::nextafter(f, 0.0f), std::nextafter(f, 1e30f)}) {
            floats.push_back(g);
            floats.push_back(-g);
        }
    }
    for (double d : {1e-4, 0.99999e-4, 1.00001e-4, 1e-5, 0.1, 0.30000000000000004, 4503599627370495.5,
                     9007199254740991.0, 0.2678523659706116, 0.85f + 0.0, 99999.99999999999}) {
        for (double e : {d, std::nextafter(d, 0.0), std::nextafter(d, 1e300)}) {
            doubles.push_back(e);
            doubles.push_back(-e);
        }
    }
    // The limits differ by width. f64 is positional for kk from -4 to 16 and f32 for kk from -5 to
    // 13, so 1e-6 takes an exponent as a double but is 0.000001 as a float.
    for (double d : doubles) ASSERT_EQ(json::format_f64(d), reference::layout(d, 16, -5)) << d;
    for (float f : floats) ASSERT_EQ(json::format_f32(f), reference::layout(f, 13, -6)) << f;
    json::Writer w;
    w.begin_array();
    w.f64(1.0);
    w.f32(0.85f);
    w.f64(std::numeric_limits<double>::infinity());
    w.i64(std::numeric_limits<std::int64_t>::min());
    w.u64(std::numeric_limits<std::uint64_t>::max());
    w.end_array();
    EXPECT_EQ(w.text(), "[1.0,0.85,null,-9223372036854775808,18446744073709551615]");
}

TEST(JsonWriter, EveryByteAtEveryPlaceOfAWordIsWrittenAsTheByteByByteReference) {
    // Each byte value (and a valid two-byte character) at each place of the eight-byte scan and
    // just past it, in plain text of several lengths.
    std::vector<std::string> specials;
    // Includes quotes, control characters and the bytes from 0x80 up, which alone are invalid
    // UTF-8 and have to be repaired.
    for (int c = 0; c < 256; ++c) specials.emplace_back(1, static_cast<char>(c));
    specials.emplace_back("\xc3\xa9");
    specials.emplace_back("\xe6\xbc\xa2");
    // Lengths just below, at and just above multiples of eight leave different tails after the
    // last full word.
    for (std::size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 31u, 32u, 33u}) {
        for (const std::string& special : specials) {
            for (std::size_t at = 0; at < length; ++at) {
                std::string text(length, 'a');
                // One letter is replaced by the whole special, so a two- or three-byte character
                // makes the text longer than length and can lie across a word's edge.
                text.replace(at, 1, special);
                json::Writer w;
                w.string(text);
                ASSERT_EQ(w.text(), reference::quoted(text)) << "byte " << int(static_cast<unsigned char>(special[0]))
                                                             << " at " << at << " of " << length;
                ASSERT_EQ(json::quoted(text), w.text());
            }
        }
    }
}

TEST(JsonWriter, MembersInOneStepWriteWhatKeyAndValueWrite) {
    // Texts the one-step road takes (plain) and those it hands on (escapes, UTF-8 to check), under
    // plain and escaped keys, as the first member and a later one.
    const std::string texts[] = {"", "plain", "/library/2014/03/IMG_0000001.jpg", "t\"1\n", "杭州", "a\xff",
                                 std::string(40, 'x')};
    const std::string keys[] = {"k", "na\"me", "é"};
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    for (const auto& key : keys) {
        // The key is quoted and escaped once here; member_* and quoted_key take this prepared
        // text, while key takes the raw one.
        const std::string kt = json::key_text(key);
        for (const auto& text : texts) {
            // one and pretty use the one-step calls. named writes the same members as key then
            // value, and pretty_ref as quoted_key then value, so each layout has a two-step
            // counterpart.
            json::Writer one, named, pretty(json::Layout::pretty), pretty_ref(json::Layout::pretty);
            std::string want = "{";
            for (auto* w : {&one, &named, &pretty, &pretty_ref}) w->begin_object();
            // The first round writes an opening member without a comma, the second a later one
            // with it. The keys repeat on purpose: the writer puts down what it is given and does
            // not look for duplicates.
            for (int at = 0; at < 2; ++at) {
                const std::string k = reference::quoted(key) + ":";
                want += (at ? "," : "") + k + reference::quoted(text) + "," + k + "null," + k +
                        std::to_string(kMax) + "," + k + std::to_string(kMin) + "," + k + "7";
                for (auto* w : {&one, &pretty}) {
                    w->member_string(kt, text);
                    w->member_null(kt);
                    w->member_u64(kt, kMax);
                    w->member_i64(kt, kMin);
                    w->member_i64(kt, 7);
                }
                named.key(key), named.string(text), named.key(key), named.null(), named.key(key), named.u64(kMax);
                named.key(key), named.i64(kMin), named.key(key), named.i64(7);
                pretty_ref.quoted_key(kt), pretty_ref.string(text), pretty_ref.quoted_key(kt), pretty_ref.null();
                pretty_ref.quoted_key(kt), pretty_ref.u64(kMax), pretty_ref.quoted_key(kt), pretty_ref.i64(kMin);
                pretty_ref.quoted_key(kt), pretty_ref.i64(7);
            }
            for (auto* w : {&one, &named, &pretty, &pretty_ref}) w->end_object();
            want += "}";
            EXPECT_EQ(one.text(), want) << "key " << key << ", text " << text;
            EXPECT_EQ(named.text(), want) << "key " << key << ", text " << text;
            // There is no literal text for the pretty layout here, so the two-step road is its
            // yardstick.
            EXPECT_EQ(pretty.text(), pretty_ref.text()) << "key " << key << ", text " << text;
        }
    }
    // Outside an object a member is its key and value, as the general road writes them.
    json::Writer bare, bare_ref;
    bare.member_string(json::key_text("k"), "v");
    bare_ref.quoted_key(json::key_text("k"));
    bare_ref.string("v");
    EXPECT_EQ(bare.text(), bare_ref.text());
}

TEST(JsonRecord, ARecordWrittenAtOnceWritesWhatItsMembersWrite) {
    using sample::Flat;
    using sample::FlatAtOnce;
    constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case { std::string path; std::optional<std::string> note, hint; double similarity; float ratio; const char* why; };
    const Case cases[] = {
        {"/library/2014/03/IMG_0000001.jpg", std::nullopt, std::nullopt, 1.0, 0.85f, "plain texts, absent ones, integral"},
        {"", "", "", 0.0, -0.0f, "empty texts are texts"},
        {"/a/\"q\".jpg", "back\\slash", "tab\there", 0.6123456789012345, 1e20f, "escapes: the member road"},
        {"/杭州/西湖.jpg", "西湖区", std::nullopt, 1e16, 1.5e-7f, "UTF-8 copied as it is"},
        {"/bad\xff.jpg", "ok", "\x01", -2.5, 3.0f, "invalid UTF-8 and a control byte: repaired, escaped"},
        {"/n", std::nullopt, "h", kNan, std::numeric_limits<float>::infinity(), "non-finite numbers are null"},
        {std::string(40, 'x'), std::string(17, 'y'), std::nullopt, -kInf, 5e-7f, "longer than the short copies"},
        {"/tiny", "z", std::nullopt, 5e-324, 0.1f, "smallest subnormal"},
    };
    // Paired by index with the numbers below: round 0 has absent optionals and zeros, round 1
    // small values such as -5 and -1, round 2 the extremes of each type, which need the longest
    // digits.
    const std::optional<std::uint32_t> widths[] = {std::nullopt, 0u, std::numeric_limits<std::uint32_t>::max()};
    const std::optional<std::int32_t> ratings[] = {std::nullopt, -5, std::numeric_limits<std::int32_t>::min()};
    for (const auto& c : cases) {
        for (std::size_t k = 0; k < 3; ++k) {
            FlatAtOnce at_once;
            at_once.path = c.path;
            at_once.similarity = c.similarity;
            at_once.ratio = c.ratio;
            at_once.note = c.note;
            at_once.hint = c.hint;
            at_once.width = widths[k];
            at_once.rating = ratings[k];
            at_once.turn = k == 2 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(k);
            at_once.size = k == 2 ? std::numeric_limits<std::uint64_t>::max() : k;
            // A reference to the same object, not a copy. Its static type selects the Flat codec,
            // so any difference in the text comes from the road and not from the data.
            const Flat& by_member = at_once;
            EXPECT_EQ(json::to_text(at_once), json::to_text(by_member)) << c.why << ", numbers " << k;
            EXPECT_EQ(json::to_pretty_text(at_once), json::to_pretty_text(by_member)) << c.why << ", numbers " << k;
            // In a list the records are elements after commas, and a record as a member's value.
            const std::vector<FlatAtOnce> list(3, at_once);
            const std::vector<Flat> list_by_member(3, by_member);
            EXPECT_EQ(json::to_text(list), json::to_text(list_by_member)) << c.why << ", numbers " << k;
            json::Writer member, member_ref;
            // The null member comes first so that the record is written after a comma and a key,
            // in a writer that already holds text.
            for (auto* w : {&member, &member_ref}) w->begin_object(), w->key("x"), w->null(), w->key("r");
            json::Codec<FlatAtOnce>::write(member, at_once);
            json::Codec<Flat>::write(member_ref, by_member);
            for (auto* w : {&member, &member_ref}) w->end_object();
            EXPECT_EQ(member.text(), member_ref.text()) << c.why << ", numbers " << k;
        }
    }
}

TEST(JsonRecord, TextsWrittenAtOnceAreScannedAsTheyAreCopied) {
    // A record written at once copies its texts in steps of 16, 8, 4 and single bytes, checking
    // each step for bytes that need an escape or a check. Every byte value (and characters of two
    // and three bytes, whole, cut short or split over a step's edge) at every place of texts
    // around each step's edges, in the first member, an optional one and one left out when absent.
    using sample::Flat;
    using sample::FlatAtOnce;
    std::vector<std::string> specials;
    for (int c = 0; c < 256; ++c) specials.emplace_back(1, static_cast<char>(c));
    // Two, three and four byte characters, then a three-byte one cut short and an encoded
    // surrogate, which are both invalid.
    for (const char* s : {"\xc3\xa9", "\xe6\xbc\xa2", "\xf0\x9f\x98\x80", "\xe6\xbc", "\xed\xa0\x80"})
        specials.emplace_back(s);
    for (std::size_t length : {1u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 32u, 33u, 48u, 49u}) {
        for (const std::string& special : specials) {
            for (std::size_t at = 0; at < length; ++at) {
                std::string text(length, 'a');
                text.replace(at, 1, special);
                FlatAtOnce at_once;
                at_once.path = text;
                // The two conditions mix presence with length: at 1 both note and hint are there,
                // at 3 only note, at 4 only hint, at 48 neither. hint starts at the special
                // itself, so the special is also tested as the first byte of a text.
                at_once.note = length % 2 ? std::optional<std::string>(text) : std::nullopt;
                at_once.hint = length % 3 ? std::optional<std::string>(text.substr(at)) : std::nullopt;
                const Flat& by_member = at_once;
                ASSERT_EQ(json::to_text(at_once), json::to_text(by_member))
                    << "byte " << int(static_cast<unsigned char>(special[0])) << " at " << at << " of " << length;
            }
        }
    }
}

TEST(JsonRecord, AListWrittenAtOnceGrowsForRecordsBeyondTheRoomOfItsFirst) {
    // A list takes room for all its records from its first; later, longer ones grow the text as
    // they come, and a record that needs escapes takes the member road in between.
    using sample::Flat;
    using sample::FlatAtOnce;
    const auto hit = [](std::string path, std::optional<std::string> note) {
        FlatAtOnce f;
        f.path = std::move(path);
        f.note = std::move(note);
        f.similarity = 0.2678523659706116;
        f.width = 4000;
        return f;
    };
    struct Case { std::vector<FlatAtOnce> list; const char* why; };
    // The room taken from the first record is a guess, not a bound. The rows make it far too
    // small, interrupt it with a record that needs escapes, make it fit exactly, and make it
    // larger than the next record needs.
    const Case cases[] = {
        {{hit("", std::nullopt), hit(std::string(5000, 'p'), std::string(3000, 'n')), hit("/b", "x")},
         "the second record is far beyond the first's room"},
        {{hit("/a", std::nullopt), hit(std::string(300, 'p'), "q\"uote"), hit(std::string(9000, 'z'), std::nullopt)},
         "an escaped record between, then one beyond"},
        {std::vector<FlatAtOnce>(200, hit("/library/2014/01/IMG_0603685.jpg", std::string(40, 'l'))),
         "many alike: the first's room stands for each"},
        {{hit(std::string(2000, 'p'), std::nullopt), hit("", ""), hit("\xe6\xbc\xa2", std::string(4000, 'x'))},
         "a long first, then short ones and a longer one outside ASCII"},
    };
    for (const auto& c : cases) {
        // Copying into Flat keeps all the data, since FlatAtOnce adds none, and moves the list to
        // the member road.
        const std::vector<Flat> by_member(c.list.begin(), c.list.end());
        EXPECT_EQ(json::to_text(c.list), json::to_text(by_member)) << c.why;
        // After text already written, as a member of an object.
        json::Writer w, w_ref;
        // The long key and the null put text in the writer first, so the list has to make room
        // after it and not overwrite it.
        for (auto* x : {&w, &w_ref}) x->begin_object(), x->key(std::string(100, 'k')), x->null(), x->key("list");
        json::Codec<std::vector<FlatAtOnce>>::write(w, c.list);
        json::Codec<std::vector<Flat>>::write(w_ref, by_member);
        for (auto* x : {&w, &w_ref}) x->end_object();
        EXPECT_EQ(w.text(), w_ref.text()) << c.why;
    }
}

TEST(JsonWriter, IntegersAreTheirDecimalDigits) {
    // Around every power of ten, where the digit count changes, and the ends of each width.
    std::vector<std::uint64_t> unsigned_values = {0, std::numeric_limits<std::uint64_t>::max(),
                                                  std::numeric_limits<std::uint32_t>::max()};
    std::uint64_t p = 1;
    // p runs from 1 to 10^19, the largest power of ten in 64 bits. The last multiplication wraps,
    // which is defined for unsigned numbers, and its result is not used.
    for (int e = 0; e < 20; ++e, p *= 10)
        for (std::uint64_t v : {p - 1, p, p + 1}) unsigned_values.push_back(v);
    // The smallest i64 is listed by hand because its magnitude does not fit a positive i64, so
    // negating a value below cannot produce it.
    std::vector<std::int64_t> signed_values = {std::numeric_limits<std::int64_t>::min(),
                                               std::numeric_limits<std::int32_t>::min()};
    for (std::uint64_t v : unsigned_values) {
        // Larger values do not fit an i64. Those that remain can be negated without overflow.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
        signed_values.push_back(static_cast<std::int64_t>(v));
        signed_values.push_back(-static_cast<std::int64_t>(v));
    }
    char want[32];
    for (std::uint64_t v : unsigned_values) {
        json::Writer w;
        w.u64(v);
        // to_chars writes no terminator, so the string is built from the start of the buffer and
        // the returned end. The longest value here takes 20 of the 32 bytes.
        ASSERT_EQ(w.text(), std::string(want, std::to_chars(want, want + sizeof want, v).ptr)) << v;
    }
    for (std::int64_t v : signed_values) {
        json::Writer w;
        w.i64(v);
        ASSERT_EQ(w.text(), std::string(want, std::to_chars(want, want + sizeof want, v).ptr)) << v;
    }
}

TEST(JsonWriter, PrettyLayout) {
    json::Value v = json::Value::object();
    v["b"] = json::Value::array({1, json::Value::object(), json::Value::array()});
    v["a"] = json::Value::object({{"k", nullptr}});
    v["c"] = std::numeric_limits<double>::quiet_NaN();
    // Members went in as b, a, c and come out sorted. Empty containers stay on one line as {} and
    // [], even inside an indented array, and NaN is null.
    EXPECT_EQ(json::dump_pretty(v),
              "{\n  \"a\": {\n    \"k\": null\n  },\n  \"b\": [\n    1,\n    {},\n    []\n  ],\n  \"c\": null\n}");
    EXPECT_EQ(json::dump(v), R"({"a":{"k":null},"b":[1,{},[]],"c":null})");
    EXPECT_EQ(json::dump_pretty(json::Value::object()), "{}");
}

TEST(JsonReader, SyntaxErrorsNameWhereReadingStopped) {
    struct Case { std::string text; const char* error; const char* why; };
    // The column counts the bytes read on the current line, so empty text stops at column 0 and a
    // line break starts again from there. A cut-off text is placed at its last byte: "[1" ends at
    // column 2. A byte-order mark is not skipped, and 1e400 is an error instead of becoming
    // infinity.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0", "empty text"},
        {"  \n ", "EOF while parsing a value at line 2 column 1", "only whitespace"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1", "byte-order mark"},
        {"{} x", "trailing characters at line 1 column 4", "text after the value"},
        {"{}{}", "trailing characters at line 1 column 3", "second value"},
        {R"({"a":1,})", "trailing comma at line 1 column 8", "trailing comma in object"},
        {"[1,]", "trailing comma at line 1 column 4", "trailing comma in array"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4", "missing comma"},
        {R"({"a" 1})", "expected `:` at line 1 column 6", "missing colon"},
        {"{1:2}", "key must be a string at line 1 column 2", "number key"},
        {"[1", "EOF while parsing a list at line 1 column 2", "open array"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6", "open object"},
        {"nul", "EOF while parsing a value at line 1 column 3", "cut literal"},
        {"nulx", "expected ident at line 1 column 4", "bad literal"},
        {"01", "invalid number at line 1 column 2", "leading zero"},
        {"-", "EOF while parsing a value at line 1 column 1", "lone minus"},
        {"1.e3", "invalid number at line 1 column 3", "fraction without digits"},
        {"1e400", "number out of range at line 1 column 5", "float overflow"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3",
         "raw control character"},
        {R"("\x")", "invalid escape at line 1 column 3", "unknown escape"},
        {R"("\u12G4")", "invalid escape at line 1 column 6", "bad hex digit"},
        {R"("\ud800")", "unexpected end of hex escape at line 1 column 8", "lone high surrogate"},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7", "lone low surrogate"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2", "invalid UTF-8 in a string"},
        {"\"abc", "EOF while parsing a string at line 1 column 4", "open string"},
        {"{\n  \"a\": ,\n}", "expected value at line 2 column 8", "line and column count"},
    };
    for (const auto& c : cases) {
        auto v = json::parse_value(c.text);
        ASSERT_FALSE(v) << c.why;
        EXPECT_EQ(v.error().message, c.error) << c.why;
    }
}

TEST(JsonReader, NestingLimit) {
    // 128 open levels are the last allowed. With 129, the error is placed at the bracket that goes
    // one too deep, column 129.
    const std::string ok = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(json::parse_value(ok));
    const std::string deep = std::string(129, '[') + std::string(129, ']');
    auto v = json::parse_value(deep);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "recursion limit exceeded at line 1 column 129");
    // Skipped unknown members are held to the same limit.
    auto r = json::parse<Inner>(R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}");
    // x is no field of Inner, so its value is skipped and not built. Skipping has to count depth
    // as well, or unknown members would be a way around the limit.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("recursion limit exceeded"), std::string::npos);
    // A huge nesting fails cleanly instead of overflowing the stack.
    EXPECT_FALSE(json::parse_value(std::string(1'000'000, '[')));
}

TEST(JsonReader, ParsedTreeKeepsNumberKindsAndLastRepeatedKey) {
    auto v = json::parse_value(R"( {"a":1,"a":2,"u":5,"n":-5,"f":5.0,"big":18446744073709551616,"s":"\ud83d\ude00\/"} )");
    ASSERT_TRUE(v) << v.error().message;
    // A tree keeps the last of two equal keys. A record reader working on text refuses the second
    // instead, when the key is one of its fields.
    EXPECT_EQ((*v)["a"], 2);
    EXPECT_TRUE((*v)["u"].is_number_unsigned());
    EXPECT_TRUE((*v)["n"].is_number_integer() && !(*v)["n"].is_number_unsigned());
    EXPECT_TRUE((*v)["f"].is_number_float());
    // 18446744073709551616 is 2^64, one more than the largest u64, so it is kept as a float and
    // not wrapped or refused.
    EXPECT_TRUE((*v)["big"].is_number_float());
    EXPECT_EQ((*v)["s"], "\xF0\x9F\x98\x80/");
}

TEST(JsonRecord, WritesDeclaredOrderCompactAndPretty) {
    Sample s = sample::full();
    EXPECT_EQ(json::to_text(s),
              R"({"title":"t\"1\n","count":4294967295,"turn":-90,"ratio":0.85,"speed":3.0,"on":true,"note":"n",)"
              R"("tags":["b","a"],"groups":{"/a":[],"/p":["x"]},"items":[{"name":"directml","at":17}],)"
              R"("limit":null,"delay":0})");
    Inner in{"cpu", 1};
    EXPECT_EQ(json::to_pretty_text(in), "{\n  \"name\": \"cpu\",\n  \"at\": 1\n}");
    s.hint = "h";
    s.ratio = std::numeric_limits<float>::infinity();
    const std::string text = json::to_text(s);
    // Once set, hint appears in its declared place, directly after note.
    EXPECT_NE(text.find(R"("note":"n","hint":"h")"), std::string::npos);
    EXPECT_NE(text.find(R"("ratio":null)"), std::string::npos);
}

TEST(JsonRecord, ValueFormSortsKeysAndWidensFloats) {
    Sample s = sample::full();
    const std::string text = json::dump(json::to_value(s));
    // A tree sorts its keys and stores the float as a double, hence the long digits of ratio.
    // hint, being absent, gets no member at all.
    EXPECT_EQ(text,
              R"({"count":4294967295,"delay":0,"groups":{"/a":[],"/p":["x"]},"items":[{"at":17,"name":"directml"}],)"
              R"("limit":null,"note":"n","on":true,"ratio":0.8500000238418579,"speed":3.0,"tags":["b","a"],)"
              R"("title":"t\"1\n","turn":-90})");
    s.ratio = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(json::to_value(s)["ratio"].is_null());
    EXPECT_FALSE(json::to_value(s).contains("hint"));
}

TEST(JsonRecord, RoundTripsThroughBothReaders) {
    Sample s = sample::full();
    // hint and limit are the optionals that full leaves unset, so now no field can pass merely by
    // keeping its default.
    s.hint = "h";
    s.limit = 7;
    auto from_text = json::parse<Sample>(json::to_pretty_text(s));
    ASSERT_TRUE(from_text) << from_text.error().message;
    EXPECT_EQ(*from_text, s);
    // ratio went into the tree as a double. Widening a float is exact, so narrowing it again must
    // return the same float for the records to be equal.
    auto from_value = json::from_value<Sample>(json::to_value(s));
    ASSERT_TRUE(from_value) << from_value.error().message;
    EXPECT_EQ(*from_value, s);
}

// Unknown keys are skipped along with whatever they hold, and may repeat, as zz does. Inside a map
// field a repeated key is data and the later entry replaces the earlier one.
TEST(JsonRecord, ReadsObjectsLeniently) {
    auto r = json::parse<Sample>(
        R"({"Title":"skipped","zz":{"deep":[1,{"x":null}]},"zz":3,"note":null,"items":[{"at":2,"extra":[],"name":"a"}],)"
        R"("groups":{"/x":["1"],"/x":["2"]}})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->title, "") << "keys match case-sensitively";
    EXPECT_FALSE(r->note) << "null reads as absent";
    EXPECT_EQ(r->delay, 5u) << "missing key takes the field's missing value";
    EXPECT_EQ(r->count, 0u) << "missing key without a missing value keeps the default";
    ASSERT_EQ(r->items.size(), 1u);
    EXPECT_EQ(r->items[0], (Inner{"a", 2}));
    EXPECT_EQ(r->groups.at("/x"), std::vector<std::string>{"2"}) << "later map entry stands";
}

TEST(JsonRecord, RefusesWithTheReaderErrors) {
    struct Case { std::string text; const char* error; const char* why; };
    // Positions name the last byte read: the 16.0 in {"count":16.0} ends at column 13. An array
    // given for a map is refused before its bracket is read, so it stops at column 10. The message
    // prints the number as parsed, not as spelled, which turns 5e0 into 5.0. Even a float with a
    // whole value is no u32.
    const Case cases[] = {
        {R"({"title":"a","title":"b"})", "duplicate field `title` at line 1 column 21", "known key twice"},
        {R"({"title":null})", "invalid type: null, expected a string at line 1 column 13", "null for a text"},
        {R"({"count":16.0})", "invalid type: floating point `16.0`, expected u32 at line 1 column 13", "fraction"},
        {R"({"count":5e0})", "invalid type: floating point `5.0`, expected u32 at line 1 column 12", "exponent"},
        {R"({"count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 11", "negative"},
        {R"({"count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 19",
         "above u32"},
        {R"({"count":"16"})", "invalid type: string \"16\", expected u32 at line 1 column 13", "number as text"},
        {R"({"turn":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 18",
         "above i32"},
        {R"({"on":1})", "invalid type: integer `1`, expected a boolean at line 1 column 7", "number for a flag"},
        {R"({"tags":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 11", "text for a list"},
        {R"({"tags":["a",2]})", "invalid type: integer `2`, expected a string at line 1 column 14", "bad element"},
        {R"({"groups":[]})", "invalid type: sequence, expected a map at line 1 column 10", "array for a map"},
        {R"({"items":[{}]})", "missing field `name` at line 1 column 12", "nested required key"},
        {R"({"items":[{"at":1}]})", "missing field `name` at line 1 column 18", "first missing in table order"},
        {R"({"items":[["a"]]})", "invalid length 1, expected struct Inner with 2 elements at line 1 column 15",
         "short array form"},
        {R"({"items":[["a",1,2]]})", "trailing characters at line 1 column 18", "long array form"},
        {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3", "not an object"},
        {"{} x", "trailing characters at line 1 column 4", "text after the record"},
    };
    for (const auto& c : cases) {
        auto r = json::parse<Sample>(c.text);
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error().message, c.error) << c.why;
    }
    // These are the largest u32 and the smallest i32, each one step inside the values refused
    // above.
    EXPECT_TRUE(json::parse<Sample>(R"({"count":4294967295,"turn":-2147483648,"zz":1,"zz":2})"))
        << "limits accepted; unknown keys may repeat";
}

TEST(JsonRecord, ArrayForm) {
    // Two elements for a record of thirteen fields: the rest are treated like missing keys, which
    // works because no field of Sample is required.
    auto r = json::parse<Sample>(R"(["t", 3])");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->title, "t");
    EXPECT_EQ(r->count, 3u);
    EXPECT_EQ(r->delay, 5u) << "a short array takes the missing values";
    auto in = json::from_value<Inner>(json::Value::array({"cpu", 4}));
    ASSERT_TRUE(in);
    EXPECT_EQ(*in, (Inner{"cpu", 4}));
    auto shortv = json::from_value<Inner>(json::Value::array({"cpu"}));
    ASSERT_FALSE(shortv);
    EXPECT_EQ(shortv.error().message, "invalid length 1, expected struct Inner with 2 elements");
    // A tree knows its length in advance, so the error names 3. The text reader meets the extra
    // element only after the last field and reports trailing characters.
    auto longv = json::from_value<Inner>(json::Value::array({"cpu", 1, 2}));
    ASSERT_FALSE(longv);
    EXPECT_EQ(longv.error().message, "invalid length 3, expected fewer elements in array");
}

TEST(JsonRecord, ValueReaderAppliesTheSameRules) {
    struct Case { json::Value v; const char* error; };
    // The messages are those of the text reader without a line and column, since a tree has no
    // positions.
    const Case cases[] = {
        {{{"title", nullptr}}, "invalid type: null, expected a string"},
        {{{"count", -1}}, "invalid value: integer `-1`, expected u32"},
        {{{"count", 1.5}}, "invalid type: floating point `1.5`, expected u32"},
        {{{"items", json::Value::array({json::Value::object({{"name", "a"}})})}}, "missing field `at`"},
        {json::Value(true), "invalid type: boolean `true`, expected struct Sample"},
    };
    for (const auto& c : cases) {
        auto r = json::from_value<Sample>(c.v);
        ASSERT_FALSE(r) << json::dump(c.v);
        EXPECT_EQ(r.error().message, c.error) << json::dump(c.v);
    }
}

TEST(JsonRecord, ValueFieldsAndVariants) {
    // Members go in as z, m, a, n, l and come out sorted. An absent number and an infinite one
    // both become null, and the f32 is widened.
    json::Value o = json::Value::object();
    json::value_field_f32(o, "z", 0.85f);
    json::value_field_opt_u64(o, "m", std::nullopt);
    json::value_field_i32(o, "a", -3);
    json::value_field_f64(o, "n", std::numeric_limits<double>::infinity());
    json::value_field_string_list(o, "l", {});
    EXPECT_EQ(json::dump(o), R"({"a":-3,"l":[],"m":null,"n":null,"z":0.8500000238418579})");

    auto src = json::text_source(R"("bugs")");
    // Nothing has been read from the source yet, so the position is column 0. The accepted words
    // are listed in the order given.
    EXPECT_EQ(json::unknown_variant(*src, "bugs", {"bug", "suggestion", "question"}).message,
              "unknown variant `bugs`, expected one of `bug`, `suggestion`, `question` at line 1 column 0");
}

TEST(JsonRecord, AComposedRecordsFieldsStandAmongItsHoldersOwn) {
    using sample::Held;
    using sample::HeldAtOnce;
    const Held full{"/a", {"杭州", 640}, -1};
    const Held bare{"/b", {std::nullopt, 0}, std::nullopt};
    EXPECT_EQ(json::to_text(full), R"({"path":"/a","place":"杭州","width":640,"rating":-1})");
    EXPECT_EQ(json::to_text(bare), R"({"path":"/b","place":null,"width":0,"rating":null})");
    // Wraps a copy of full as the base part, so the same data takes the other road.
    EXPECT_EQ(json::to_text(HeldAtOnce{full}), json::to_text(full)) << "at once writes what members write";
    EXPECT_EQ(json::to_text(std::vector<HeldAtOnce>{{bare}, {full}}),
              "[" + json::to_text(bare) + "," + json::to_text(full) + "]");
    EXPECT_EQ(json::to_pretty_text(bare),
              "{\n  \"path\": \"/b\",\n  \"place\": null,\n  \"width\": 0,\n  \"rating\": null\n}");
    EXPECT_EQ(json::dump(json::to_value(full)), R"({"path":"/a","place":"杭州","rating":-1,"width":640})");

    auto object = json::parse<Held>(R"({"width":3,"rating":null,"place":"x","path":"/c"})");
    ASSERT_TRUE(object) << object.error().message;
    EXPECT_EQ(*object, (Held{"/c", {"x", 3}, std::nullopt})) << "members in any order";
    // The third element goes to width, since place stands before it in the schema. rating has no
    // element and, being optional, stays absent.
    auto array = json::parse<Held>(R"(["/d",null,4])");
    ASSERT_TRUE(array) << array.error().message;
    EXPECT_EQ(*array, (Held{"/d", {std::nullopt, 4}, std::nullopt})) << "array form in declared order";
    auto value = json::from_value<HeldAtOnce>(json::to_value(full));
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(static_cast<const Held&>(*value), full);

    struct Case { const char* text; const char* error; };
    // A composed field follows the rules of its holder's own fields: width is required, may not
    // appear twice, and counts towards the 4 elements of Held. The missing key is noticed only at
    // the closing brace, column 13.
    const Case refused[] = {
        {R"({"path":"/e"})", "missing field `width` at line 1 column 13"},
        {R"({"width":1,"width":2})", "duplicate field `width` at line 1 column 19"},
        {R"(["/f",null])", "invalid length 2, expected struct Held with 4 elements at line 1 column 11"},
    };
    for (const auto& c : refused) {
        auto r = json::parse<Held>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
}
