/*
 * Converts between 16-bit and 32-bit floats by moving the sign, exponent and mantissa fields,
 * singly or for whole arrays. The public bulk functions ask once per process whether the processor
 * can convert in hardware and pick the vector or the scalar path. The vector paths take eight
 * values at a time, hand a block to the scalar code when the hardware would give other bits, and
 * finish the remainder there too. The scalar pair therefore defines the result, and a change to
 * its rounding or NaN handling must be matched in the tests that select those blocks.
 */
#include "db/vec/half_float.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <immintrin.h>

namespace qm::db {

float f16_to_f32(std::uint16_t half) {
    const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
    const std::uint32_t exp = (half >> 10) & 0x1Fu;
    std::uint32_t man = half & 0x3FFu;
    if (exp == 0x1F) return std::bit_cast<float>(sign | 0x7F800000u | (man << 13));
    // 112 is the difference of the exponent biases, 127 - 15: 0x3C00 has exponent 15, which
    // becomes 127, giving 1.0.
    if (exp != 0) return std::bit_cast<float>(sign | ((exp + 112u) << 23) | (man << 13));
    if (man == 0) return std::bit_cast<float>(sign);
    // Subnormal half: shift the leading one up to the implicit bit.
    int e = -14;
    // The mantissa is not zero here, so the loop ends. For 0x0001 it shifts ten times, e falls
    // from -14 to -24, and the result is 2^-24.
    while ((man & 0x400u) == 0) {
        man <<= 1;
        --e;
    }
    man &= 0x3FFu;
    return std::bit_cast<float>(sign | (static_cast<std::uint32_t>(e + 127) << 23) | (man << 13));
}

std::uint16_t f32_to_f16(float value) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t sign = (x >> 16) & 0x8000u;
    const std::uint32_t exp = (x >> 23) & 0xFFu;
    const std::uint32_t man = x & 0x7FFFFFu;
    if (exp == 0xFF) return static_cast<std::uint16_t>(sign | (man != 0 ? 0x7E00u : 0x7C00u));
    const int e = static_cast<int>(exp) - 112;  // rebiased for half
    if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
    // Round to nearest even: round up when the first dropped bit is set and either a
    // lower dropped bit or the kept lowest bit is set.
    if (e <= 0) {
        if (e < -9) return static_cast<std::uint16_t>(sign);  // below 2^-24: zero, never rounded up
        // A subnormal half has no implicit one, so it is made explicit before the shift, which
        // grows as the value shrinks: 14 at e = 0, 23 at e = -9.
        const std::uint32_t m = man | 0x800000u;
        const unsigned shift = static_cast<unsigned>(14 - e);
        std::uint32_t half_man = m >> shift;
        const std::uint32_t round_bit = 1u << (shift - 1);
        // The mask holds the kept lowest bit and all bits below the round bit. For 1.5 * 2^-24, m
        // is 0xC00000 and the shift 23: a tie with an odd kept bit, so 1 becomes 2.
        if ((m & round_bit) != 0 && (m & (3u * round_bit - 1u)) != 0) ++half_man;
        return static_cast<std::uint16_t>(sign | half_man);  // a carry lands on the smallest normal
    }
    std::uint32_t half = sign | (static_cast<std::uint32_t>(e) << 10) | (man >> 13);
    // 65520 gives e = 30 and a mantissa of 0x7FF000: half is 0x7BFF, the tie meets an odd kept
    // bit, and the increment carries into 0x7C00.
    if ((man & 0x1000u) != 0 && (man & 0x2FFFu) != 0) ++half;  // a carry may reach infinity
    return static_cast<std::uint16_t>(half);
}

namespace half_detail {

bool f16c_available() {
    // The vector functions are compiled for both features, so both must be present.
    static const bool available = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
    return available;
}

void decode_f16_scalar(const std::uint8_t* bytes, float* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        out[i] = f16_to_f32(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
}

void encode_f16_scalar(const float* values, std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t h = f32_to_f16(values[i]);
        bytes[2 * i] = static_cast<std::uint8_t>(h & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(h >> 8);
    }
}

// The hardware widening quietens signalling NaNs, so any block holding an infinity or NaN
// goes through the scalar code (embeddings never hold them, so this costs nothing in use).
__attribute__((target("avx,f16c"))) void decode_f16_f16c(const std::uint8_t* bytes, float* out,
                                                          std::size_t count) {
    const __m128i exp_mask = _mm_set1_epi16(0x7C00);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i));
        const __m128i special = _mm_cmpeq_epi16(_mm_and_si128(h, exp_mask), exp_mask);
        if (_mm_movemask_epi8(special) != 0) {
            decode_f16_scalar(bytes + 2 * i, out + i, 8);
        } else {
            _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
        }
    }
    // Fewer than eight values are left, perhaps none; a full load would read past the input.
    decode_f16_scalar(bytes + 2 * i, out + i, count - i);
}

__attribute__((target("avx,f16c"))) void decode_f16_f16c_streaming(const std::uint8_t* bytes, float* out,
                                                                    std::size_t count) {
    std::size_t i = 0;
    // A streaming store faults unless its address is a multiple of 32 bytes. With out three floats
    // past such a boundary, five values are decoded by scalar code first. This needs out to be
    // aligned for float.
    const std::size_t misaligned = (reinterpret_cast<std::uintptr_t>(out) / sizeof(float)) % 8;
    if (misaligned != 0) {
        i = std::min(count, 8 - misaligned);
        decode_f16_scalar(bytes, out, i);
    }
    const __m128i exp_mask = _mm_set1_epi16(0x7C00);
    for (; i + 8 <= count; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i));
        const __m128i special = _mm_cmpeq_epi16(_mm_and_si128(h, exp_mask), exp_mask);
        if (_mm_movemask_epi8(special) != 0) {
            decode_f16_scalar(bytes + 2 * i, out + i, 8);
        } else {
            _mm256_stream_ps(out + i, _mm256_cvtph_ps(h));
        }
    }
    decode_f16_scalar(bytes + 2 * i, out + i, count - i);
    // Streaming stores are weakly ordered; the fence puts them before any later store, such as one
    // telling another thread that the array is ready.
    _mm_sfence();
}

// The hardware narrowing keeps NaN payloads and rounds (2^-25, 2^-24) up to the smallest
// subnormal; blocks holding such values go through the scalar code.
__attribute__((target("avx,f16c"))) void encode_f16_f16c(const float* values, std::uint8_t* bytes,
                                                          std::size_t count) {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 tiny = _mm256_set1_ps(0x1p-24f);
    const __m256 zero = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(values + i);
        const __m256 a = _mm256_and_ps(v, abs_mask);
        // Zero is left out because the hardware converts it correctly. Both compares are false for
        // NaN, which the next step finds by v being unordered with itself.
        const __m256 flushed = _mm256_and_ps(_mm256_cmp_ps(a, tiny, _CMP_LT_OQ), _mm256_cmp_ps(a, zero, _CMP_NEQ_OQ));
        const __m256 special = _mm256_or_ps(flushed, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
        if (_mm256_movemask_ps(special) != 0) {
            encode_f16_scalar(values + i, bytes + 2 * i, 8);
        } else {
            // The rounding mode is fixed in the instruction, so the thread's current mode has no
            // effect.
            const __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 2 * i), h);
        }
    }
    encode_f16_scalar(values + i, bytes + 2 * i, count - i);
}

}  // namespace half_detail

void decode_f16(const std::uint8_t* bytes, float* out, std::size_t count) {
    if (half_detail::f16c_available()) {
        half_detail::decode_f16_f16c(bytes, out, count);
    } else {
        half_detail::decode_f16_scalar(bytes, out, count);
    }
}

void decode_f16_streaming(const std::uint8_t* bytes, float* out, std::size_t count) {
    if (half_detail::f16c_available()) {
        half_detail::decode_f16_f16c_streaming(bytes, out, count);
    } else {
        half_detail::decode_f16_scalar(bytes, out, count);
    }
}

void encode_f16(const float* values, std::uint8_t* bytes, std::size_t count) {
    if (half_detail::f16c_available()) {
        half_detail::encode_f16_f16c(values, bytes, count);
    } else {
        half_detail::encode_f16_scalar(values, bytes, count);
    }
}

}  // namespace qm::db
