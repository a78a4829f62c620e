// similarity_scan_parts: the steps of the AVX2 road, which the AVX-512 road also takes for the
// last rows of a call (fewer than sixteen). Inline, so that each road compiles them into its own
// loops; the translation units that include this build without floating-point contraction (the
// scores are fixed to the bit). Nothing but the scan's own files includes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <immintrin.h>

#include "db/vec/half_float.hpp"
#include "db/vec/similarity_scan.hpp"

namespace qm::db::scan_detail {

// Sixteen values (j .. j + 15) of eight rows, transposed while still halves so that every shuffle
// moves 16-bit values: three rounds of in-lane unpacks (24 for 128 values) leave in p[m] value
// j + m of the eight rows (lane l = row l) in the low 128 bits and value j + 8 + m in the high.
// With Values = 8 (the last eight of a row) only the low halves are loaded and meaningful.
template <int Values = 16>
__attribute__((target("avx2"), always_inline)) inline void load_transposed(const std::uint16_t* const* r, std::size_t j,
                                                                          __m256i p[8]) {
    __m256i z[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k)
        z[k] = Values == 16 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r[k] + j))
                            : _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r[k] + j)));
    // Pairs of rows interleaved, then quads, then all eight.
#pragma GCC unroll 4
    for (int k = 0; k < 8; k += 2) {
        p[k] = _mm256_unpacklo_epi16(z[k], z[k + 1]);
        p[k + 1] = _mm256_unpackhi_epi16(z[k], z[k + 1]);
    }
#pragma GCC unroll 2
    for (int h = 0; h < 8; h += 4) {
        z[h] = _mm256_unpacklo_epi32(p[h], p[h + 2]);
        z[h + 1] = _mm256_unpackhi_epi32(p[h], p[h + 2]);
        z[h + 2] = _mm256_unpacklo_epi32(p[h + 1], p[h + 3]);
        z[h + 3] = _mm256_unpackhi_epi32(p[h + 1], p[h + 3]);
    }
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) {
        p[2 * m] = _mm256_unpacklo_epi64(z[m], z[m + 4]);
        p[2 * m + 1] = _mm256_unpackhi_epi64(z[m], z[m + 4]);
    }
}

// The remaining dims of `lanes` rows whose even and odd sums so far are e[] and o[], then the scores.
inline void finish_lanes(const float* query, const std::uint16_t* const* r, std::size_t lanes, std::size_t j, std::size_t dim,
                  const float* e, const float* o, float* out) {
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        float el = e[lane];
        float ol = o[lane];
        for (std::size_t jj = j; jj < dim; ++jj) {
            const float p = query[jj] * f16_to_f32(r[lane][jj]);
            if ((jj & 1u) == 0) {
                el += p;
            } else {
                ol += p;
            }
        }
        out[lane] = el + ol;
    }
}

__attribute__((target("avx2,f16c"))) inline void finish_lanes8(const float* query, const std::uint16_t* const* r, std::size_t j,
                                                   std::size_t dim, __m256 even, __m256 odd, float* out) {
    alignas(32) float e[8];
    alignas(32) float o[8];
    _mm256_store_ps(e, even);
    _mm256_store_ps(o, odd);
    finish_lanes(query, r, 8, j, dim, e, o, out);
}

// Stored, so that the widening reads memory: F16C widens from memory at twice its rate from a
// register, and the high half of a register would first need a lane extract.
__attribute__((target("avx2"), always_inline)) inline void store_tile(const __m256i p[8], std::uint16_t* tile) {
#pragma GCC unroll 8
    for (int m = 0; m < 8; ++m) _mm256_store_si256(reinterpret_cast<__m256i*>(tile + 16 * m), p[m]);
}

// Value j + d of the tile's eight rows: the low half of p[d] for d < 8, else the high half of p[d - 8].
__attribute__((target("avx2,f16c"), always_inline)) inline __m256 tile_values(const std::uint16_t* tile, int d) {
    const int at = d < 8 ? 16 * d : 16 * (d - 8) + 8;
    return _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(tile + at)));
}

// `p`, as far as the compiler knows, only once `v` is computed, so that reads through it wait
// for v. Without it GCC folds the tile's reads back into register widenings, and hoists every
// read of a step (the tile's, the next eight rows') ahead of the sums, which spills registers.
template <class P, class V>
__attribute__((target("avx"), always_inline)) inline P after(P p, V v) {
    asm("" : "+r"(p) : "x"(v));
    return p;
}

// The even and odd sums of each lane take their products in index order, exactly as dot_product.
template <int Values = 16>
__attribute__((target("avx2,f16c"), always_inline)) inline void accumulate(const float* query, std::size_t j,
                                                                      const std::uint16_t* tile, __m256& even,
                                                                      __m256& odd) {
#pragma GCC unroll 8
    for (int d = 0; d < Values; d += 2) {
        tile = after(tile, even);
        even = _mm256_add_ps(even, _mm256_mul_ps(_mm256_broadcast_ss(query + j + d), tile_values(tile, d)));
        tile = after(tile, odd);
        odd = _mm256_add_ps(odd, _mm256_mul_ps(_mm256_broadcast_ss(query + j + d + 1), tile_values(tile, d + 1)));
    }
}

// Half a cache line of every row per step. When the rows lie one after another, as in a
// segment's scan, the memory ahead is prefetched in address order, 512 bytes a step (a block's
// worth over its steps): two blocks ahead, and again one block ahead. On this processor a T1
// prefetch fills L1 as well as L2, and two blocks of 512-value rows fill the L1 cache, so the far
// prefetch mostly leaves its lines in L2 and the near one brings them back into L1 before their
// block starts; the last blocks prefetch what follows the rows, most likely the next call's
// rows. Measured against a line of each of the sixteen rows three quarters of a block ahead on
// top of the far prefetch, this reads 1M rows about 11-16% faster and 100k rows 9-28% faster
// (within one process, alternating rounds). Those sixteen prefetches of a step are spread over
// its arithmetic, one far and one near line with each pair of values, rather than issued as one
// burst ahead of its loads: with 4 threads the scan then reads at a median 0.87 (100k rows,
// 0.82-0.94) and 0.82 (1M rows, 0.79-0.88) of a streaming read's rate, where the burst read at
// 0.72 (0.65-0.81) and 0.70 (0.59-0.86), over 16 alternating runs. Rows given one by one (a
// candidate list) get that per-row prefetch: a line of each row every other step, three quarters of a
// block ahead, into the next block's rows once this block's run out.
constexpr std::size_t kPrefetchAhead = 128;  // halves, on the AVX-512 road: four cache lines
constexpr std::uintptr_t kFarAhead = 32 * 1024;   // bytes: two blocks of 512-value rows
constexpr std::uintptr_t kNearAhead = 16 * 1024;  // one block

// One call's steps: sixteen values a step, a last step of eight where a row has them, the
// distance ahead that listed rows are prefetched at, and whether the rows lie one after another.
struct WideSteps {
    std::size_t full;
    std::size_t full8;
    std::size_t ahead;
    bool rows_follow_on;
};

// The even and odd sums of two groups of eight rows (a and b) that step together.
struct PairSums {
    __m256 even_a, odd_a, even_b, odd_b;
};

// Rows given one by one: a line of each of the sixteen rows every other step, three quarters of
// a block ahead, into the next block's rows once this block's run out.
__attribute__((target("avx2"), always_inline)) inline void prefetch_listed_rows(const std::uint16_t* const* r, std::size_t j,
                                                                              const WideSteps& s, bool next_block) {
    if ((j & 31) != 0) return;
    const std::size_t at = j + s.ahead;
    if (at < s.full) {
#pragma GCC unroll 16
        for (int k = 0; k < 16; ++k) _mm_prefetch(reinterpret_cast<const char*>(r[k] + at), _MM_HINT_T0);
    } else if (next_block) {
#pragma GCC unroll 16
        for (int k = 0; k < 16; ++k) _mm_prefetch(reinterpret_cast<const char*>(r[16 + k] + (at - s.full)), _MM_HINT_T0);
    }
}

// Values j .. j + 15 of both groups, both per value, so that one broadcast of the query serves
// both. Rows that follow one another prefetch a far and a near line with each pair of values
// (step_at: an address only, never read; it may lie past the rows' memory).
__attribute__((target("avx2,f16c"), always_inline)) inline void accumulate_pair(const float* query, std::size_t j,
                                                                           const std::uint16_t* ta, const std::uint16_t* tb,
                                                                           bool rows_follow_on, std::uintptr_t step_at,
                                                                           PairSums& sums) {
#pragma GCC unroll 8
    for (int d = 0; d < 16; d += 2) {
        const __m256 qe = _mm256_broadcast_ss(query + j + d);
        const __m256 qo = _mm256_broadcast_ss(query + j + d + 1);
        if (rows_follow_on) {
            _mm_prefetch(reinterpret_cast<const char*>(step_at + kFarAhead + 32 * d), _MM_HINT_T1);
            _mm_prefetch(reinterpret_cast<const char*>(step_at + kNearAhead + 32 * d), _MM_HINT_T0);
        }
        ta = after(ta, sums.even_a);
        sums.even_a = _mm256_add_ps(sums.even_a, _mm256_mul_ps(qe, tile_values(ta, d)));
        tb = after(tb, sums.even_b);
        sums.even_b = _mm256_add_ps(sums.even_b, _mm256_mul_ps(qe, tile_values(tb, d)));
        ta = after(ta, sums.odd_a);
        sums.odd_a = _mm256_add_ps(sums.odd_a, _mm256_mul_ps(qo, tile_values(ta, d + 1)));
        tb = after(tb, sums.odd_b);
        sums.odd_b = _mm256_add_ps(sums.odd_b, _mm256_mul_ps(qo, tile_values(tb, d + 1)));
    }
}

// Rows i .. i + 15 of `rows` into out[0..15], as two groups of eight (a: the first, b: the next).
__attribute__((target("avx2,f16c"), always_inline)) inline void score_rows16_wide(const float* query,
                                                                             const std::uint16_t* const* rows,
                                                                             std::size_t i, std::size_t count,
                                                                             std::size_t dim, const WideSteps& s,
                                                                             std::uint16_t* tile_a, std::uint16_t* tile_b,
                                                                             float* out) {
    const std::uint16_t* const* ra = rows + i;
    const std::uint16_t* const* rb = rows + i + 8;
    const bool next_block = i + 32 <= count;
    PairSums sums{_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (std::size_t j = 0; j < s.full; j += 16) {
        const std::uintptr_t step_at = reinterpret_cast<std::uintptr_t>(rows[0]) + i * dim * 2 + 32 * j;
        if (!s.rows_follow_on) prefetch_listed_rows(ra, j, s, next_block);
        __m256i p[8];
        load_transposed(ra, j, p);
        store_tile(p, tile_a);
        load_transposed(after(rb, p[7]), j, p);
        store_tile(p, tile_b);
        accumulate_pair(query, j, tile_a, tile_b, s.rows_follow_on, step_at, sums);
    }
    if (s.full8 > s.full) {
        __m256i p[8];
        load_transposed<8>(ra, s.full, p);
        store_tile(p, tile_a);
        load_transposed<8>(rb, s.full, p);
        store_tile(p, tile_b);
        accumulate<8>(query, s.full, tile_a, sums.even_a, sums.odd_a);
        accumulate<8>(query, s.full, tile_b, sums.even_b, sums.odd_b);
    }
    finish_lanes8(query, ra, s.full8, dim, sums.even_a, sums.odd_a, out);
    finish_lanes8(query, rb, s.full8, dim, sums.even_b, sums.odd_b, out + 8);
}

// Eight rows r[0..7] into out[0..7], in one group.
__attribute__((target("avx2,f16c"), always_inline)) inline void score_rows8_wide(const float* query,
                                                                            const std::uint16_t* const* r, std::size_t dim,
                                                                            const WideSteps& s, std::uint16_t* tile,
                                                                            float* out) {
    __m256 even = _mm256_setzero_ps(), odd = _mm256_setzero_ps();
    for (std::size_t j = 0; j < s.full; j += 16) {
        __m256i p[8];
        load_transposed(r, j, p);
        store_tile(p, tile);
        accumulate(query, j, tile, even, odd);
    }
    if (s.full8 > s.full) {
        __m256i p[8];
        load_transposed<8>(r, s.full, p);
        store_tile(p, tile);
        accumulate<8>(query, s.full, tile, even, odd);
    }
    finish_lanes8(query, r, s.full8, dim, even, odd, out);
}

// No "fma" in the target: the compiler then cannot fuse a product into its sum. Sixteen rows at
// a time give the adder four independent chains, so it is not waiting on its own latency.
__attribute__((target("avx2,f16c"), always_inline)) inline void score_rows_wide(const float* query, const std::uint16_t* const* rows,
                                                                           std::size_t count, std::size_t dim, float* out) {
    const std::size_t full = dim & ~std::size_t{15};
    const WideSteps steps{full, dim & ~std::size_t{7}, (full / 4 * 3) & ~std::size_t{31},
                          count > 0 && rows[count - 1] == rows[0] + (count - 1) * dim};
    alignas(32) std::uint16_t tile_a[128];
    alignas(32) std::uint16_t tile_b[128];
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) score_rows16_wide(query, rows, i, count, dim, steps, tile_a, tile_b, out + i);
    for (; i + 8 <= count; i += 8) score_rows8_wide(query, rows + i, dim, steps, tile_a, out + i);
    score_rows_scalar(query, rows + i, count - i, dim, out + i);
}

}  // namespace qm::db::scan_detail
