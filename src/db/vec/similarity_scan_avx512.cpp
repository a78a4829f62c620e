// The AVX-512 road of similarity_scan.hpp: sixteen rows a step, a row per pair of lanes; the last
// rows of a call (fewer than sixteen) take the AVX2 road's steps.
#include <cstring>

#include <immintrin.h>

#include "db/vec/similarity_scan.hpp"
#include "db/vec/similarity_scan_parts.hpp"

namespace qm::db::scan_detail {

// GCC 12's AVX-512 headers start shuffles from an "undefined" register, which it then warns about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Eight rows, two lanes a row: lane 2k holds row k's even sum and lane 2k + 1 its odd one, so a
// pair of values (j + 2m, j + 2m + 1) of a row is one 32-bit unit that never needs splitting.
// Values j .. j + 15 of the eight rows (eight pairs each) are transposed as pairs while still
// halves, two two-source permutes deep: rows 2k and 2k + 1 share a register, the first round
// gathers pairs 0-3 and 4-7 of four rows, the second those of all eight, and tile + 16 m then
// holds pair m of rows 0-7, ready to be widened (exactly) into sixteen lanes. 8 permutes and 4
// inserts for the eight rows where the one-row-a-lane transpose took 24 shuffles; measured on
// hot rows, sixteen rows a step scored 15-17% faster than with that transpose.
struct PairPermutes {
    __m512i four_rows_low, four_rows_high, eight_rows_low, eight_rows_high;
};

__attribute__((target("avx512f"), always_inline)) inline PairPermutes pair_permutes() {
    // Register a of the first round holds rows 2k (units 0-7) and 2k + 1 (8-15); b adds 16.
    return {_mm512_setr_epi32(0, 8, 16, 24, 1, 9, 17, 25, 2, 10, 18, 26, 3, 11, 19, 27),
            _mm512_setr_epi32(4, 12, 20, 28, 5, 13, 21, 29, 6, 14, 22, 30, 7, 15, 23, 31),
            _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23),
            _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31)};
}

__attribute__((target("avx512f"), always_inline)) inline void load_pairs8(const std::uint16_t* const* r, std::size_t j,
                                                                      const PairPermutes& perm, std::uint16_t* tile) {
    __m512i a[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k)
        a[k] = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r[2 * k] + j))),
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r[2 * k + 1] + j)), 1);
    // Pairs 0-3 (low) and 4-7 (high) of rows 0-3, and of rows 4-7.
    const __m512i b0 = _mm512_permutex2var_epi32(a[0], perm.four_rows_low, a[1]);
    const __m512i b1 = _mm512_permutex2var_epi32(a[0], perm.four_rows_high, a[1]);
    const __m512i b2 = _mm512_permutex2var_epi32(a[2], perm.four_rows_low, a[3]);
    const __m512i b3 = _mm512_permutex2var_epi32(a[2], perm.four_rows_high, a[3]);
    // Stored, so that the widening reads memory, as on the eight-lane road.
    _mm512_store_si512(tile, _mm512_permutex2var_epi32(b0, perm.eight_rows_low, b2));
    _mm512_store_si512(tile + 32, _mm512_permutex2var_epi32(b0, perm.eight_rows_high, b2));
    _mm512_store_si512(tile + 64, _mm512_permutex2var_epi32(b1, perm.eight_rows_low, b3));
    _mm512_store_si512(tile + 96, _mm512_permutex2var_epi32(b1, perm.eight_rows_high, b3));
}

// Pair m (values m and m + 1 of a step) of the tile's eight rows, widened: lane 2k is row k's
// value j + 2m, lane 2k + 1 its value j + 2m + 1.
__attribute__((target("avx512f"), always_inline)) inline __m512 tile_pairs(const std::uint16_t* tile, int m) {
    return _mm512_cvtph_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(tile + 16 * m)));
}

// Query values j + 2m and j + 2m + 1 in every pair of lanes.
__attribute__((target("avx512f"), always_inline)) inline __m512 query_pairs(const float* query) {
    double pair;
    std::memcpy(&pair, query, sizeof pair);
    return _mm512_castpd_ps(_mm512_set1_pd(pair));
}

// Lanes 2k and 2k + 1 (row k's even and odd sums) into e[k] and o[k].
__attribute__((target("avx512f"), always_inline)) inline void split_sums(__m512 sums, float* e, float* o) {
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, sums);
    for (int k = 0; k < 8; ++k) {
        e[k] = lanes[2 * k];
        o[k] = lanes[2 * k + 1];
    }
}

// Sixteen rows r[0..15] into out[0..15], as two groups of eight. (Four groups at once, for more
// independent sums, measured slower.)
// Rows that follow one another in memory are prefetched in address order, one block ahead, a line
// with each pair of values; rows given one by one get a line of every row every other step. On
// the AVX-512 processor measured (Zen 5: 48 KiB L1, 1 MiB L2) the eight-lane road's far prefetch
// into L2 only took load slots: 1M rows with 4 threads read at a median 0.82 of a streaming read's
// rate with the near line alone, 0.73 with both, 0.50-0.60 with none (alternating rounds); the
// near line 12-16 KiB ahead did best, 8 or 24-48 KiB ahead 0.67-0.71.
template <bool RowsFollowOn>
__attribute__((target("avx2,f16c,avx512f,avx512vl,avx512bw"), always_inline)) inline void score_rows16(
    const float* query, const std::uint16_t* const* r, std::size_t dim, float* out) {
    const std::size_t full = dim & ~std::size_t{15};
    const PairPermutes perm = pair_permutes();
    __m512 sums_a = _mm512_setzero_ps(), sums_b = _mm512_setzero_ps();
    alignas(64) std::uint16_t tile_a[128];
    alignas(64) std::uint16_t tile_b[128];
    for (std::size_t j = 0; j < full; j += 16) {
        // Addresses only, never read: they may lie past the rows' memory.
        const std::uintptr_t step_at = reinterpret_cast<std::uintptr_t>(r[0]) + 32 * j;
        if (!RowsFollowOn && (j & 31) == 0) {
#pragma GCC unroll 16
            for (int k = 0; k < 16; ++k) _mm_prefetch(reinterpret_cast<const char*>(r[k] + j + kPrefetchAhead), _MM_HINT_T0);
        }
        load_pairs8(r, j, perm, tile_a);
        load_pairs8(r + 8, j, perm, tile_b);
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m) {
            if (RowsFollowOn) _mm_prefetch(reinterpret_cast<const char*>(step_at + kNearAhead + 64 * m), _MM_HINT_T0);
            const __m512 q = query_pairs(query + j + 2 * m);
            sums_a = _mm512_add_ps(sums_a, _mm512_mul_ps(q, tile_pairs(tile_a, m)));
            sums_b = _mm512_add_ps(sums_b, _mm512_mul_ps(q, tile_pairs(tile_b, m)));
        }
    }
    float e[16];
    float o[16];
    split_sums(sums_a, e, o);
    split_sums(sums_b, e + 8, o + 8);
    finish_lanes(query, r, 16, full, dim, e, o, out);
}

// The build turns floating-point contraction off for this file: with AVX-512 the compiler could
// otherwise fuse a product into its sum and change the scores' bits.
__attribute__((target("avx2,f16c,avx512f,avx512vl,avx512bw"))) void score_rows_avx512(const float* query,
                                                                                 const std::uint16_t* const* rows,
                                                                                 std::size_t count, std::size_t dim,
                                                                                 float* out) {
    std::size_t i = 0;
    if (count > 0 && rows[count - 1] == rows[0] + (count - 1) * dim) {
        for (; i + 16 <= count; i += 16) score_rows16<true>(query, rows + i, dim, out + i);
    } else {
        for (; i + 16 <= count; i += 16) score_rows16<false>(query, rows + i, dim, out + i);
    }
    score_rows_wide(query, rows + i, count - i, dim, out + i);
}

#pragma GCC diagnostic pop

}  // namespace qm::db::scan_detail
