/*
 * Checks the conversions between 32-bit floats and 16-bit halves, one value at a time and in bulk.
 * The scalar code is the anchor: it is compared with ldexp when widening and with a slow reference
 * when narrowing, and the other bulk paths must then match it bit for bit. Two rules differ from
 * plain hardware conversion: magnitudes below 2^-24 become a signed zero, and a narrowed NaN keeps
 * only its sign. The F16C routines are called directly only where the processor has them.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "db/vec/half_float.hpp"

namespace qm::db {
namespace {

// Comparing patterns tells -0 from 0 and lets a NaN equal itself, which == on floats does not.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Ties go to the even pattern. 0x1.ffcp-15 is 1023.5 steps of 2^-24, halfway between 0x03FF and
// 0x0400, so it carries into the exponent and becomes the smallest normal.
TEST(HalfFloat, SettledNarrowingCases) {
    struct Case { float in; std::uint16_t out; const char* why; };
    const Case cases[] = {
        {1.0f, 0x3C00, "one"},
        {-0.0f, 0x8000, "negative zero keeps its sign"},
        {65504.0f, 0x7BFF, "largest half"},
        {65519.0f, 0x7BFF, "just below the rounding midpoint to infinity"},
        {65520.0f, 0x7C00, "midpoint rounds to even, which is infinity"},
        {65536.0f, 0x7C00, "beyond the half range"},
        {1e-8f, 0x0000, "below 2^-24: zero, not the smallest subnormal"},
        {0x1.8p-25f, 0x0000, "between 2^-25 and 2^-24 (hardware would give 0x0001)"},
        {-0x1.fffffep-25f, 0x8000, "negative tiny keeps its sign"},
        {0x1p-24f, 0x0001, "smallest subnormal"},
        {0x1.8p-24f, 0x0002, "1.5 x 2^-24 ties to even"},
        {0x1.4p-24f, 0x0001, "1.25 x 2^-24 rounds down"},
        {0x1.ffcp-15f, 0x0400, "rounding carry from the largest subnormal to the smallest normal"},
        {0x1p-14f, 0x0400, "smallest normal"},
        {1.0f + 0x1p-11f, 0x3C00, "tie to even rounds down"},
        {1.0f + 3 * 0x1p-11f, 0x3C02, "tie to even rounds up"},
        {std::numeric_limits<float>::infinity(), 0x7C00, "infinity"},
        {-std::numeric_limits<float>::infinity(), 0xFC00, "negative infinity"},
        {std::bit_cast<float>(0x7FC12345u), 0x7E00, "NaN loses its payload"},
        {std::bit_cast<float>(0xFF800001u), 0xFE00, "signalling NaN with sign"},
        {std::numeric_limits<float>::denorm_min(), 0x0000, "float subnormal"},
    };
    for (const auto& c : cases) EXPECT_EQ(f32_to_f16(c.in), c.out) << c.why;
}

// The ten mantissa bits move up by 13 places unchanged: 0x7C01 has mantissa 1, which becomes
// 0x2000 in 0x7F802000. Hardware widening would also set the quiet bit.
TEST(HalfFloat, WideningKeepsNaNPayloadWithoutQuietening) {
    EXPECT_EQ(bits(f16_to_f32(0x7C01)), 0x7F802000u);  // signalling stays signalling
    EXPECT_EQ(bits(f16_to_f32(0xFE00)), 0xFFC00000u);
    EXPECT_EQ(bits(f16_to_f32(0x0001)), bits(0x1p-24f));
    EXPECT_EQ(bits(f16_to_f32(0x8000)), 0x80000000u);
    EXPECT_EQ(f16_to_f32(0x7BFF), 65504.0f);
}

// Every half: the exact value (checked against ldexp), the round trip, and both bulk paths agree.
TEST(HalfFloat, AllHalvesWidenExactlyAndRoundTrip) {
    std::vector<std::uint8_t> bytes(65536 * 2);
    for (std::uint32_t h = 0; h < 65536; ++h) {
        // Low byte first, the order in which the bulk routines read and write halves.
        bytes[2 * h] = static_cast<std::uint8_t>(h & 0xFF);
        bytes[2 * h + 1] = static_cast<std::uint8_t>(h >> 8);
        const float f = f16_to_f32(static_cast<std::uint16_t>(h));
        const unsigned exp = (h >> 10) & 0x1F;
        const unsigned man = h & 0x3FF;
        if (exp == 0x1F) {
            ASSERT_TRUE(man == 0 ? std::isinf(f) : std::isnan(f)) << h;
            // NaNs cannot make the round trip because narrowing drops their payload; their widened
            // bits are still compared across the bulk paths below.
            continue;
        }
        // A subnormal is man steps of 2^-24; a normal has the hidden bit 1024 added. For 0x3C00,
        // exp is 15 and man 0, giving 1024 x 2^-10 = 1.
        const double magnitude = exp == 0 ? std::ldexp(man, -24) : std::ldexp(1024 + man, static_cast<int>(exp) - 25);
        ASSERT_EQ(static_cast<double>(std::fabs(f)), magnitude) << h;
        ASSERT_EQ(std::signbit(f), (h & 0x8000) != 0) << h;
        ASSERT_EQ(f32_to_f16(f), h) << "round trip of " << h;
    }
    std::vector<float> scalar(65536), bulk(65536);
    half_detail::decode_f16_scalar(bytes.data(), scalar.data(), 65536);
    decode_f16(bytes.data(), bulk.data(), 65536);
    for (std::uint32_t h = 0; h < 65536; ++h) ASSERT_EQ(bits(scalar[h]), bits(bulk[h])) << "half " << h;
    if (half_detail::f16c_available()) {
        std::vector<float> hw(65536);
        half_detail::decode_f16_f16c(bytes.data(), hw.data(), 65536);
        for (std::uint32_t h = 0; h < 65536; ++h) ASSERT_EQ(bits(scalar[h]), bits(hw[h])) << "half " << h;
        // The cache-bypassing form, from an output that starts off the 32-byte boundary.
        std::vector<float> streamed(65536 + 3);
        // The shift by 3 floats is 12 bytes, so with a buffer aligned to 16 bytes the output
        // cannot start on a multiple of 32.
        half_detail::decode_f16_f16c_streaming(bytes.data(), streamed.data() + 3, 65536);
        for (std::uint32_t h = 0; h < 65536; ++h) ASSERT_EQ(bits(scalar[h]), bits(streamed[h + 3])) << "half " << h;
    }
}

// The nearest half by exhaustive comparison in double, with the flush and NaN rules.
std::uint16_t reference_f16(float x) {
    if (std::isnan(x)) return std::signbit(x) ? 0xFE00 : 0x7E00;
    const std::uint16_t sign = std::signbit(x) ? 0x8000 : 0;
    const double a = std::fabs(static_cast<double>(x));
    if (a < 0x1p-24) return sign;
    // 65520 lies halfway between 65504 and 65536 and the tie goes to infinity. Handling it here
    // keeps the search below within finite halves.
    if (a >= 65520.0) return sign | 0x7C00;
    // Halves are ordered like their bit patterns: binary search for the neighbours.
    std::uint16_t lo = 0, hi = 0x7BFF;
    // The half at lo never exceeds a. The + 1 rounds mid up, so lo = mid always moves: with lo 4
    // and hi 5, mid is 5, where rounding down would give 4 forever.
    while (lo < hi) {
        const std::uint16_t mid = static_cast<std::uint16_t>((lo + hi + 1) / 2);
        if (static_cast<double>(f16_to_f32(mid)) <= a) lo = mid; else hi = static_cast<std::uint16_t>(mid - 1);
    }
    const double below = f16_to_f32(lo);
    // Either an exact hit, or a value between 65504 and 65520, whose upper neighbour is infinity
    // and gives no useful distance.
    if (below == a || lo == 0x7BFF) return sign | lo;
    const double above = f16_to_f32(static_cast<std::uint16_t>(lo + 1));
    const double dl = a - below, du = above - a;
    if (dl < du) return sign | lo;
    if (du < dl) return sign | static_cast<std::uint16_t>(lo + 1);
    // On a tie the even pattern wins: 1.5 x 2^-24 lies between 0x0001 and 0x0002, lo is odd, so
    // the result is 0x0002.
    return sign | ((lo & 1) == 0 ? lo : static_cast<std::uint16_t>(lo + 1));
}

// The last loop covers three powers of two with 2^23 floats in each, about 25 million values, so
// this list is large and slow to build.
std::vector<float> float_sweep() {
    std::vector<float> values;
    // A stride through every float bit pattern (both signs, NaNs and infinities included) ...
    for (std::uint64_t b = 0; b < (1ull << 32); b += 4093) values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(b)));
    // ... and every midpoint between neighbouring halves, with the floats just around it.
    for (std::uint32_t h = 0; h < 0x7C00; ++h) {
        // The midpoint needs one bit more than a half holds, so a float stores it exactly. At h =
        // 0x7BFF the upper neighbour is infinity, and that step adds infinity and the largest
        // finite float instead.
        const float mid = static_cast<float>((static_cast<double>(f16_to_f32(static_cast<std::uint16_t>(h))) +
                                              f16_to_f32(static_cast<std::uint16_t>(h + 1))) / 2);
        for (const float v : {std::nextafter(mid, 0.0f), mid, std::nextafter(mid, 1e9f)}) {
            values.push_back(v);
            values.push_back(-v);
        }
    }
    // The flush boundary, densely.
    for (float v = 0x1p-26f; v < 0x1p-23f; v = std::nextafter(v, 1.0f)) values.push_back(v);
    return values;
}

// Only the scalar output is held against the reference; equality of the byte vectors then carries
// the result over to the other paths.
TEST(HalfFloat, NarrowingMatchesReferenceAndBothBulkPaths) {
    const auto values = float_sweep();
    std::vector<std::uint8_t> scalar(values.size() * 2), bulk(values.size() * 2);
    half_detail::encode_f16_scalar(values.data(), scalar.data(), values.size());
    encode_f16(values.data(), bulk.data(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto got = static_cast<std::uint16_t>(scalar[2 * i] | (scalar[2 * i + 1] << 8));
        ASSERT_EQ(got, reference_f16(values[i])) << std::hexfloat << values[i];
    }
    ASSERT_EQ(scalar, bulk);
    if (half_detail::f16c_available()) {
        std::vector<std::uint8_t> hw(values.size() * 2);
        half_detail::encode_f16_f16c(values.data(), hw.data(), values.size());
        ASSERT_EQ(scalar, hw);
    }
}

// Counts 1 and 7 are all tail, 9 and 17 are one and two blocks with one value over. The signalling
// NaN visits each position among plain 0.25 values, so a special case that disturbs its neighbours
// would show.
TEST(HalfFloat, BulkPathsHandleUnalignedTails) {
    // Counts that are not a multiple of the 8-value block, and a special value in each block position.
    for (std::size_t count : {1u, 7u, 9u, 17u}) {
        for (std::size_t special = 0; special < count; ++special) {
            std::vector<float> in(count, 0.25f);
            in[special] = std::bit_cast<float>(0x7FA00001u);
            std::vector<std::uint8_t> a(count * 2), b(count * 2);
            encode_f16(in.data(), a.data(), count);
            half_detail::encode_f16_scalar(in.data(), b.data(), count);
            ASSERT_EQ(a, b) << count << "/" << special;
            std::vector<float> da(count), db(count);
            decode_f16(a.data(), da.data(), count);
            half_detail::decode_f16_scalar(a.data(), db.data(), count);
            // By bits, since the NaN would fail a float comparison even when both paths agree.
            for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(bits(da[i]), bits(db[i]));
        }
    }
}

}  // namespace
}  // namespace qm::db
