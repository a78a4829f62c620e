#include "db/vec/similarity_scan.hpp"

#include <algorithm>
#include <cmath>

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

// The eight-lane road keeps four rows a register, row k's even sum in lane 2k and its odd sum in
// lane 2k + 1. A step then adds values 2t and 2t + 1 of each row, a 32-bit pair of halves, so
// gathering four rows is a transpose of pairs: of sixteen values (j .. j + 15) of four rows, two
// rounds of in-lane unpacks (8) leave in p[t] pair t of the four rows in the low 128 bits and pair
// 4 + t in the high. That is one shuffle per widening, where transposing single halves took 1.5.
// With Values = 8 (the last eight of a row) only the low halves are loaded and meaningful.
template <int Values = 16>
__attribute__((target("avx2"), always_inline)) inline void load_pairs(const std::uint16_t* const* r, std::size_t j,
                                                                     __m256i p[4]) {
    __m256i z[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k)
        z[k] = Values == 16 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r[k] + j))
                            : _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r[k] + j)));
    const __m256i a = _mm256_unpacklo_epi32(z[0], z[1]);
    const __m256i b = _mm256_unpackhi_epi32(z[0], z[1]);
    const __m256i c = _mm256_unpacklo_epi32(z[2], z[3]);
    const __m256i d = _mm256_unpackhi_epi32(z[2], z[3]);
    p[0] = _mm256_unpacklo_epi64(a, c);
    p[1] = _mm256_unpackhi_epi64(a, c);
    p[2] = _mm256_unpacklo_epi64(b, d);
    p[3] = _mm256_unpackhi_epi64(b, d);
}

// Stored, so that the widening reads memory: F16C widens from memory at twice its rate from a
// register, and the high half of a register would first need a lane extract.
__attribute__((target("avx2"), always_inline)) inline void store_pairs(const __m256i p[4], std::uint16_t* tile) {
#pragma GCC unroll 4
    for (int t = 0; t < 4; ++t) _mm256_store_si256(reinterpret_cast<__m256i*>(tile + 16 * t), p[t]);
}

// Pair t (values j + 2t, j + 2t + 1) of a tile's four rows, widened: the low half of p[t] for
// t < 4, else the high half of p[t - 4].
__attribute__((target("avx2,f16c"), always_inline)) inline __m256 tile_pair(const std::uint16_t* tile, int t) {
    const int at = t < 4 ? 16 * t : 16 * (t - 4) + 8;
    return _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(tile + at)));
}

// Query values j and j + 1, in every lane pair.
__attribute__((target("avx"), always_inline)) inline __m256 query_pair(const float* query, std::size_t j) {
    return _mm256_castpd_ps(_mm256_broadcast_sd(reinterpret_cast<const double*>(query + j)));
}

// `p`, as far as the compiler knows, only once `v` is computed, so that reads through it wait
// for v. Without it GCC folds the tile's reads back into register widenings, and hoists every
// read of a step (the tile's, the next rows') ahead of the sums, which spills registers.
template <class P, class V>
__attribute__((target("avx"), always_inline)) inline P after(P p, V v) {
    asm("" : "+r"(p) : "x"(v));
    return p;
}

// One step of Values values of G groups of four rows (r[4g .. 4g + 3]): every lane takes its
// products in index order, exactly as dot_product. All groups per pair, so that one broadcast of
// the query serves them all, and G independent sums keep the adder busy.
template <int G, int Values = 16>
__attribute__((target("avx2,f16c"), always_inline)) inline void step_pairs(const float* query, const std::uint16_t* const* r,
                                                                      std::size_t j, std::uint16_t* tile, __m256 acc[G]) {
    __m256i p[4];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
        load_pairs<Values>(r + 4 * g, j, p);
        store_pairs(p, tile + 64 * g);
        r = after(r, p[3]);
    }
    const std::uint16_t* t_at = tile;
#pragma GCC unroll 8
    for (int t = 0; t < Values / 2; ++t) {
        const __m256 q = query_pair(query, j + 2 * t);
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            t_at = after(t_at, acc[g]);
            acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(q, tile_pair(t_at + 64 * g, t)));
        }
    }
}

// The remaining dims of four rows whose sums so far are `acc` (lane 2k even, 2k + 1 odd of row
// k), then their scores.
__attribute__((target("avx"))) void finish_pairs(const float* query, const std::uint16_t* const* r, std::size_t j,
                                                 std::size_t dim, __m256 acc, float* out) {
    alignas(32) float sums[8];
    _mm256_store_ps(sums, acc);
    const float e[4] = {sums[0], sums[2], sums[4], sums[6]};
    const float o[4] = {sums[1], sums[3], sums[5], sums[7]};
    finish_lanes(query, r, 4, j, dim, e, o, out);
}

// Half a cache line of every row per step, and a line of each of the sixteen rows prefetched every
// other step, three quarters of a block ahead: into the next block's rows once this block's run
// out, so that the first lines of a row are there when its block starts (ahead within the row
// only, a quarter of every block was read unprefetched). A whole block ahead measured slower: two
// blocks of 512-value rows fill the L1 cache. When the rows lie one after another, as in a
// segment's scan, the memory two blocks ahead is also prefetched into L2 in address order, 512
// bytes a step: sixteen interleaved rows read from memory markedly slower than one stream, and
// the last blocks then prefetch what follows the rows, most likely the next call's rows.
constexpr std::size_t kPrefetchAhead = 128;  // halves, on the AVX-512 road: four cache lines

// No "fma" in the target: the compiler then cannot fuse a product into its sum.
__attribute__((target("avx2,f16c"), always_inline)) inline void score_rows_wide(const float* query, const std::uint16_t* const* rows,
                                                                           std::size_t count, std::size_t dim, float* out) {
    const std::size_t full = dim & ~std::size_t{15};
    const std::size_t full8 = dim & ~std::size_t{7};  // and a last step of eight values
    const std::size_t ahead = (full / 4 * 3) & ~std::size_t{31};
    const bool rows_follow_on = count > 0 && rows[count - 1] == rows[0] + (count - 1) * dim;
    alignas(32) std::uint16_t tile[4 * 64];
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const bool next_block = i + 32 <= count;
        __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        for (std::size_t j = 0; j < full; j += 16) {
            if (rows_follow_on) {
                // An address only, never read: it may lie past the rows' memory.
                const std::uintptr_t far = reinterpret_cast<std::uintptr_t>(rows[0]) + (i + 32) * dim * 2 + 32 * j;
#pragma GCC unroll 8
                for (int k = 0; k < 8; ++k) _mm_prefetch(reinterpret_cast<const char*>(far + 64 * k), _MM_HINT_T1);
            }
            if ((j & 31) == 0) {
                const std::size_t at = j + ahead;
                if (at < full) {
#pragma GCC unroll 16
                    for (int k = 0; k < 16; ++k) _mm_prefetch(reinterpret_cast<const char*>(rows[i + k] + at), _MM_HINT_T0);
                } else if (next_block) {
#pragma GCC unroll 16
                    for (int k = 0; k < 16; ++k) _mm_prefetch(reinterpret_cast<const char*>(rows[i + 16 + k] + (at - full)), _MM_HINT_T0);
                } else if (rows_follow_on) {
                    const std::uintptr_t beyond = reinterpret_cast<std::uintptr_t>(rows[count - 1] + dim) + 32 * (at - full);
#pragma GCC unroll 16
                    for (int k = 0; k < 16; ++k) _mm_prefetch(reinterpret_cast<const char*>(beyond + 64 * k), _MM_HINT_T0);
                }
            }
            step_pairs<4>(query, rows + i, j, tile, acc);
        }
        if (full8 > full) step_pairs<4, 8>(query, rows + i, full, tile, acc);
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) finish_pairs(query, rows + i + 4 * g, full8, dim, acc[g], out + i + 4 * g);
    }
    for (; i + 4 <= count; i += 4) {
        __m256 acc[1] = {_mm256_setzero_ps()};
        for (std::size_t j = 0; j < full; j += 16) step_pairs<1>(query, rows + i, j, tile, acc);
        if (full8 > full) step_pairs<1, 8>(query, rows + i, full, tile, acc);
        finish_pairs(query, rows + i, full8, dim, acc[0], out + i);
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

// Sixteen rows, one per lane of a 512-bit register: value j + d of every row is gathered into
// c[d] while still halves, so every shuffle moves 16-bit values: rows k and k + 8 share a
// register, three rounds of in-lane unpacks (24) leave value m of eight rows in each 128-bit
// lane, and one lane shuffle and one extract per register split it into values m and 8 + m of
// all sixteen rows, which are then widened (exactly). 48 shuffles where transposing the widened
// floats takes 64.
__attribute__((target("avx512f,avx512bw"), always_inline)) inline void load_transposed16(const std::uint16_t* const* r,
                                                                                         std::size_t j, __m512 c[16]) {
    __m512i z[8], p[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k)
        z[k] = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r[k] + j))),
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r[k + 8] + j)), 1);
    // Within each 128-bit lane (eight values of eight rows): pairs of rows interleaved, then
    // quads, then all eight, so that p[m] holds value m of the lane's eight rows.
#pragma GCC unroll 4
    for (int k = 0; k < 8; k += 2) {
        p[k] = _mm512_unpacklo_epi16(z[k], z[k + 1]);
        p[k + 1] = _mm512_unpackhi_epi16(z[k], z[k + 1]);
    }
#pragma GCC unroll 2
    for (int h = 0; h < 8; h += 4) {
        z[h] = _mm512_unpacklo_epi32(p[h], p[h + 2]);
        z[h + 1] = _mm512_unpackhi_epi32(p[h], p[h + 2]);
        z[h + 2] = _mm512_unpacklo_epi32(p[h + 1], p[h + 3]);
        z[h + 3] = _mm512_unpackhi_epi32(p[h + 1], p[h + 3]);
    }
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) {
        p[2 * m] = _mm512_unpacklo_epi64(z[m], z[m + 4]);
        p[2 * m + 1] = _mm512_unpackhi_epi64(z[m], z[m + 4]);
    }
    // Lanes 0 and 2 (value m of rows 0-7 and 8-15) low, lanes 1 and 3 (value 8 + m) high.
#pragma GCC unroll 8
    for (int m = 0; m < 8; ++m) {
        const __m512i s = _mm512_shuffle_i64x2(p[m], p[m], 0xD8);
        c[m] = _mm512_cvtph_ps(_mm512_castsi512_si256(s));
        c[8 + m] = _mm512_cvtph_ps(_mm512_extracti64x4_epi64(s, 1));
    }
}

// Sixteen rows r[0..15] into out[0..15]. (Two groups at once, for more independent sums, would
// need more than the 32 registers and spill: slower.)
__attribute__((target("avx2,f16c,avx512f,avx512vl,avx512bw"), always_inline)) inline void score_rows16(
    const float* query, const std::uint16_t* const* r, std::size_t dim, float* out) {
    const std::size_t full = dim & ~std::size_t{15};
    __m512 even = _mm512_setzero_ps(), odd = _mm512_setzero_ps();
    for (std::size_t j = 0; j < full; j += 16) {
        if ((j & 31) == 0) {
            // One cache line of every row every other step, as on the eight-lane road.
#pragma GCC unroll 16
            for (int k = 0; k < 16; ++k) _mm_prefetch(reinterpret_cast<const char*>(r[k] + j + kPrefetchAhead), _MM_HINT_T0);
        }
        __m512 c[16];
        load_transposed16(r, j, c);
#pragma GCC unroll 8
        for (int d = 0; d < 16; d += 2) {
            even = _mm512_add_ps(even, _mm512_mul_ps(_mm512_set1_ps(query[j + d]), c[d]));
            odd = _mm512_add_ps(odd, _mm512_mul_ps(_mm512_set1_ps(query[j + d + 1]), c[d + 1]));
        }
    }
    alignas(64) float e[16];
    alignas(64) float o[16];
    _mm512_store_ps(e, even);
    _mm512_store_ps(o, odd);
    finish_lanes(query, r, 16, full, dim, e, o, out);
}

// The build turns floating-point contraction off for this file: with AVX-512 the compiler could
// otherwise fuse a product into its sum and change the scores' bits.
__attribute__((target("avx2,f16c,avx512f,avx512vl,avx512bw"))) void score_rows_avx512(const float* query,
                                                                                 const std::uint16_t* const* rows,
                                                                                 std::size_t count, std::size_t dim,
                                                                                 float* out) {
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) score_rows16(query, rows + i, dim, out + i);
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
