#include "db/vec/similarity_scan.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <immintrin.h>

#include "db/vec/half_float.hpp"

namespace qm::db {

bool hit_before(const SearchHit& a, const SearchHit& b) {
    const bool a_nan = std::isnan(a.score);
    const bool b_nan = std::isnan(b.score);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.score != b.score) return a.score > b.score;
    return a.row < b.row;
}

float dot_product(const float* query, const std::uint16_t* row, std::size_t dim) {
    float even = 0.0f;
    float odd = 0.0f;
    std::size_t j = 0;
    for (; j + 2 <= dim; j += 2) {
        const float pe = query[j] * f16_to_f32(row[j]);
        const float po = query[j + 1] * f16_to_f32(row[j + 1]);
        even += pe;
        odd += po;
    }
    if (j < dim) {
        const float pe = query[j] * f16_to_f32(row[j]);
        even += pe;
    }
    return even + odd;
}

namespace scan_detail {

bool wide_available() {
    static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
    return available;
}

bool wider_available() {
    static const bool available = wide_available() && __builtin_cpu_supports("avx512f") &&
                                  __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
    return available;
}

void score_rows_scalar(const float* query, const std::uint16_t* const* rows, std::size_t count, std::size_t dim, float* out) {
    for (std::size_t i = 0; i < count; ++i) out[i] = dot_product(query, rows[i], dim);
}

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
void finish_lanes(const float* query, const std::uint16_t* const* r, std::size_t lanes, std::size_t j, std::size_t dim,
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

__attribute__((target("avx2,f16c"))) void finish_lanes8(const float* query, const std::uint16_t* const* r, std::size_t j,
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

// No "fma" in the target: the compiler then cannot fuse a product into its sum. Sixteen rows at
// a time give the adder four independent chains, so it is not waiting on its own latency.
__attribute__((target("avx2,f16c"), always_inline)) inline void score_rows_wide(const float* query, const std::uint16_t* const* rows,
                                                                           std::size_t count, std::size_t dim, float* out) {
    const std::size_t full = dim & ~std::size_t{15};
    const std::size_t full8 = dim & ~std::size_t{7};  // and a last step of eight values
    const std::size_t ahead = (full / 4 * 3) & ~std::size_t{31};
    const bool rows_follow_on = count > 0 && rows[count - 1] == rows[0] + (count - 1) * dim;
    alignas(32) std::uint16_t tile_a[128];
    alignas(32) std::uint16_t tile_b[128];
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const std::uint16_t* const* ra = rows + i;
        const std::uint16_t* const* rb = rows + i + 8;
        const bool next_block = i + 32 <= count;
        __m256 even_a = _mm256_setzero_ps(), odd_a = _mm256_setzero_ps();
        __m256 even_b = _mm256_setzero_ps(), odd_b = _mm256_setzero_ps();
        for (std::size_t j = 0; j < full; j += 16) {
            // Addresses only, never read: they may lie past the rows' memory.
            const std::uintptr_t step_at = reinterpret_cast<std::uintptr_t>(rows[0]) + i * dim * 2 + 32 * j;
            if (!rows_follow_on && (j & 31) == 0) {
                const std::size_t at = j + ahead;
                if (at < full) {
#pragma GCC unroll 16
                    for (int k = 0; k < 16; ++k) _mm_prefetch(reinterpret_cast<const char*>(rows[i + k] + at), _MM_HINT_T0);
                } else if (next_block) {
#pragma GCC unroll 16
                    for (int k = 0; k < 16; ++k) _mm_prefetch(reinterpret_cast<const char*>(rows[i + 16 + k] + (at - full)), _MM_HINT_T0);
                }
            }
            __m256i p[8];
            load_transposed(ra, j, p);
            store_tile(p, tile_a);
            load_transposed(after(rb, p[7]), j, p);
            store_tile(p, tile_b);
            const std::uint16_t* ta = tile_a;
            const std::uint16_t* tb = tile_b;
            // Both groups per value, so that one broadcast of the query serves both.
#pragma GCC unroll 8
            for (int d = 0; d < 16; d += 2) {
                const __m256 qe = _mm256_broadcast_ss(query + j + d);
                const __m256 qo = _mm256_broadcast_ss(query + j + d + 1);
                if (rows_follow_on) {
                    _mm_prefetch(reinterpret_cast<const char*>(step_at + kFarAhead + 32 * d), _MM_HINT_T1);
                    _mm_prefetch(reinterpret_cast<const char*>(step_at + kNearAhead + 32 * d), _MM_HINT_T0);
                }
                ta = after(ta, even_a);
                even_a = _mm256_add_ps(even_a, _mm256_mul_ps(qe, tile_values(ta, d)));
                tb = after(tb, even_b);
                even_b = _mm256_add_ps(even_b, _mm256_mul_ps(qe, tile_values(tb, d)));
                ta = after(ta, odd_a);
                odd_a = _mm256_add_ps(odd_a, _mm256_mul_ps(qo, tile_values(ta, d + 1)));
                tb = after(tb, odd_b);
                odd_b = _mm256_add_ps(odd_b, _mm256_mul_ps(qo, tile_values(tb, d + 1)));
            }
        }
        if (full8 > full) {
            __m256i p[8];
            load_transposed<8>(ra, full, p);
            store_tile(p, tile_a);
            load_transposed<8>(rb, full, p);
            store_tile(p, tile_b);
            accumulate<8>(query, full, tile_a, even_a, odd_a);
            accumulate<8>(query, full, tile_b, even_b, odd_b);
        }
        finish_lanes8(query, ra, full8, dim, even_a, odd_a, out + i);
        finish_lanes8(query, rb, full8, dim, even_b, odd_b, out + i + 8);
    }
    for (; i + 8 <= count; i += 8) {
        __m256 even = _mm256_setzero_ps(), odd = _mm256_setzero_ps();
        for (std::size_t j = 0; j < full; j += 16) {
            __m256i p[8];
            load_transposed(rows + i, j, p);
            store_tile(p, tile_a);
            accumulate(query, j, tile_a, even, odd);
        }
        if (full8 > full) {
            __m256i p[8];
            load_transposed<8>(rows + i, full, p);
            store_tile(p, tile_a);
            accumulate<8>(query, full, tile_a, even, odd);
        }
        finish_lanes8(query, rows + i, full8, dim, even, odd, out + i);
    }
    score_rows_scalar(query, rows + i, count - i, dim, out + i);
}

__attribute__((target("avx2,f16c"))) void score_rows_avx2(const float* query, const std::uint16_t* const* rows, std::size_t count,
                                                     std::size_t dim, float* out) {
    score_rows_wide(query, rows, count, dim, out);
}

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

}  // namespace scan_detail

void score_rows(const float* query, const std::uint16_t* const* rows, std::size_t count, std::size_t dim, float* out) {
    if (scan_detail::wider_available()) {
        scan_detail::score_rows_avx512(query, rows, count, dim, out);
    } else if (scan_detail::wide_available()) {
        scan_detail::score_rows_avx2(query, rows, count, dim, out);
    } else {
        scan_detail::score_rows_scalar(query, rows, count, dim, out);
    }
}

void TopK::push(SearchHit hit) {
    heap_.push_back(hit);
    std::push_heap(heap_.begin(), heap_.end(), hit_before);
}

void TopK::replace_worst(SearchHit hit) {
    std::pop_heap(heap_.begin(), heap_.end(), hit_before);
    heap_.back() = hit;
    std::push_heap(heap_.begin(), heap_.end(), hit_before);
}

void TopK::merge(const TopK& other) {
    for (const auto& hit : other.heap_) offer(hit.row, hit.score);
}

std::vector<SearchHit> TopK::take_sorted() && {
    std::sort(heap_.begin(), heap_.end(), hit_before);
    return std::move(heap_);
}

}  // namespace qm::db
