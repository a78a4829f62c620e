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

// Four values of eight rows, a[k] holding them for rows k (low lane) and k + 4 (high lane),
// transposed so that c[d] holds value d of every row. Blends stand in for half the shuffles, to
// keep the shuffle port from limiting the scan.
__attribute__((target("avx2"), always_inline)) inline void transpose_quads(const __m256 a[4], __m256 c[4]) {
    const __m256 t0 = _mm256_unpacklo_ps(a[0], a[1]), t1 = _mm256_unpackhi_ps(a[0], a[1]);
    const __m256 t2 = _mm256_unpacklo_ps(a[2], a[3]), t3 = _mm256_unpackhi_ps(a[2], a[3]);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 3, 2));
    const __m256 s1 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 3, 2));
    c[0] = _mm256_blend_ps(t0, s0, 0xCC);
    c[1] = _mm256_blend_ps(s0, t2, 0xCC);
    c[2] = _mm256_blend_ps(t1, s1, 0xCC);
    c[3] = _mm256_blend_ps(s1, t3, 0xCC);
}

// Eight values (j .. j + 7) of eight rows, widened and transposed so that c[d] holds value j + d
// of every row (lane l = row l). Each row's eight halves are widened straight from memory; one
// lane swap per pair of rows then puts values 0-3 (and 4-7) of rows k and k + 4 side by side.
__attribute__((target("avx2,f16c"), always_inline)) inline void load_transposed(const std::uint16_t* const* r,
                                                                                std::size_t j, __m256 c[8]) {
    __m256 w[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) w[k] = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r[k] + j)));
    __m256 low[4], high[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        low[k] = _mm256_permute2f128_ps(w[k], w[k + 4], 0x20);
        high[k] = _mm256_permute2f128_ps(w[k], w[k + 4], 0x31);
    }
    transpose_quads(low, c);
    transpose_quads(high, c + 4);
}

// The even and odd sums of each lane take their products in index order, exactly as dot_product.
__attribute__((target("avx2,f16c"), always_inline)) inline void accumulate(const float* query, std::size_t j,
                                                                      const __m256 c[8], __m256& even, __m256& odd) {
#pragma GCC unroll 4
    for (int d = 0; d < 8; d += 2) {
        even = _mm256_add_ps(even, _mm256_mul_ps(_mm256_broadcast_ss(query + j + d), c[d]));
        odd = _mm256_add_ps(odd, _mm256_mul_ps(_mm256_broadcast_ss(query + j + d + 1), c[d + 1]));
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

// No "fma" in the target: the compiler then cannot fuse a product into its sum. Sixteen rows at
// a time give the adder two independent chains per sum, so it is not waiting on its own latency.
constexpr std::size_t kPrefetchAhead = 128;  // halves: four cache lines

__attribute__((target("avx2,f16c"), always_inline)) inline void score_rows_wide(const float* query, const std::uint16_t* const* rows,
                                                                           std::size_t count, std::size_t dim, float* out) {
    const std::size_t full = dim & ~std::size_t{7};
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const std::uint16_t* const* ra = rows + i;
        const std::uint16_t* const* rb = rows + i + 8;
        __m256 even_a = _mm256_setzero_ps(), odd_a = _mm256_setzero_ps();
        __m256 even_b = _mm256_setzero_ps(), odd_b = _mm256_setzero_ps();
        for (std::size_t j = 0; j < full; j += 8) {
            if ((j & 15) == 0) {
                // Sixteen strided streams are more than the hardware prefetcher follows well.
#pragma GCC unroll 16
                for (int k = 0; k < 16; ++k) _mm_prefetch(reinterpret_cast<const char*>(rows[i + k] + j + kPrefetchAhead), _MM_HINT_T0);
            }
            __m256 ca[8], cb[8];
            load_transposed(ra, j, ca);
            load_transposed(rb, j, cb);
            accumulate(query, j, ca, even_a, odd_a);
            accumulate(query, j, cb, even_b, odd_b);
        }
        finish_lanes8(query, ra, full, dim, even_a, odd_a, out + i);
        finish_lanes8(query, rb, full, dim, even_b, odd_b, out + i + 8);
    }
    for (; i + 8 <= count; i += 8) {
        __m256 even = _mm256_setzero_ps(), odd = _mm256_setzero_ps();
        for (std::size_t j = 0; j < full; j += 8) {
            __m256 c[8];
            load_transposed(rows + i, j, c);
            accumulate(query, j, c, even, odd);
        }
        finish_lanes8(query, rows + i, full, dim, even, odd, out + i);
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
