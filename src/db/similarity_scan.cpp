/*
 * Scores many rows of floats against one query by dot product and keeps the best hits in a heap.
 * score_rows takes the AVX2 routine where the processor has it and the scalar one elsewhere; both
 * add the products in the same order into one sum for even and one for odd positions, so the
 * choice does not move a score. TopK orders its heap by hit_before, which puts the worst kept hit
 * at the front, ready to be replaced, and take_sorted finally hands the hits over best first.
 */
#include "db/similarity_scan.hpp"

#include <algorithm>
#include <cmath>

#include <immintrin.h>

namespace qm::db {

// Higher scores come first, equal scores go by the lower row, and NaN comes after every number.
// NaN is settled before the scores are compared because it compares false with everything, which
// would break the strict ordering that the heap and sort functions need. With scores 0.9 (row 7),
// 0.9 (row 3) and NaN (row 1), the order is rows 3, 7, 1.
bool hit_before(const SearchHit& a, const SearchHit& b) {
    const bool a_nan = std::isnan(a.score);
    const bool b_nan = std::isnan(b.score);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.score != b.score) return a.score > b.score;
    return a.row < b.row;
}

// Float addition depends on its order, so a change to the two sums here must also be made in
// score_rows_avx2. With dim 3, even holds products 0 and 2, odd holds product 1.
float dot_product(const float* query, const float* row, std::size_t dim) {
    float even = 0.0f;
    float odd = 0.0f;
    std::size_t j = 0;
    for (; j + 2 <= dim; j += 2) {
        const float pe = query[j] * row[j];
        const float po = query[j + 1] * row[j + 1];
        even += pe;
        odd += po;
    }
    // An odd dim leaves one value; j moves in steps of two, so its index is even.
    if (j < dim) {
        const float pe = query[j] * row[j];
        even += pe;
    }
    return even + odd;
}

namespace scan_detail {

// The static makes the processor check run once; later calls read the stored answer.
bool wide_available() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

void score_rows_scalar(const float* query, const float* const* rows, std::size_t count, std::size_t dim, float* out) {
    for (std::size_t i = 0; i < count; ++i) out[i] = dot_product(query, rows[i], dim);
}

// No "fma" in the target: the compiler then cannot fuse a product into its sum.
__attribute__((target("avx2"))) void score_rows_avx2(const float* query, const float* const* rows, std::size_t count,
                                                     std::size_t dim, float* out) {
    // Each lane of even and odd belongs to one of the eight rows, so eight dot products grow side
    // by side.
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const float* const* r = rows + i;
        __m256 even = _mm256_setzero_ps();
        __m256 odd = _mm256_setzero_ps();
        std::size_t j = 0;
        for (; j + 8 <= dim; j += 8) {
            // Eight values of eight rows, transposed so that register c holds value j + c of every row.
            const __m256 a0 = _mm256_loadu_ps(r[0] + j), a1 = _mm256_loadu_ps(r[1] + j);
            const __m256 a2 = _mm256_loadu_ps(r[2] + j), a3 = _mm256_loadu_ps(r[3] + j);
            const __m256 a4 = _mm256_loadu_ps(r[4] + j), a5 = _mm256_loadu_ps(r[5] + j);
            const __m256 a6 = _mm256_loadu_ps(r[6] + j), a7 = _mm256_loadu_ps(r[7] + j);
            // The unpacks pair neighbouring rows and the shuffles join two pairs, so u0 holds
            // value j of rows 0 to 3 in its low half and value j + 4 of the same rows in its high
            // half. The permutes then join the halves: 0x20 takes both low ones (c0), 0x31 both
            // high ones (c4).
            const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpackhi_ps(a0, a1);
            const __m256 t2 = _mm256_unpacklo_ps(a2, a3), t3 = _mm256_unpackhi_ps(a2, a3);
            const __m256 t4 = _mm256_unpacklo_ps(a4, a5), t5 = _mm256_unpackhi_ps(a4, a5);
            const __m256 t6 = _mm256_unpacklo_ps(a6, a7), t7 = _mm256_unpackhi_ps(a6, a7);
            const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
            const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
            const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
            const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
            const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
            const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
            const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
            const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
            const __m256 c0 = _mm256_permute2f128_ps(u0, u4, 0x20), c4 = _mm256_permute2f128_ps(u0, u4, 0x31);
            const __m256 c1 = _mm256_permute2f128_ps(u1, u5, 0x20), c5 = _mm256_permute2f128_ps(u1, u5, 0x31);
            const __m256 c2 = _mm256_permute2f128_ps(u2, u6, 0x20), c6 = _mm256_permute2f128_ps(u2, u6, 0x31);
            const __m256 c3 = _mm256_permute2f128_ps(u3, u7, 0x20), c7 = _mm256_permute2f128_ps(u3, u7, 0x31);
            // The columns are added in rising index order, as dot_product does.
            even = _mm256_add_ps(even, _mm256_mul_ps(_mm256_broadcast_ss(query + j + 0), c0));
            odd = _mm256_add_ps(odd, _mm256_mul_ps(_mm256_broadcast_ss(query + j + 1), c1));
            even = _mm256_add_ps(even, _mm256_mul_ps(_mm256_broadcast_ss(query + j + 2), c2));
            odd = _mm256_add_ps(odd, _mm256_mul_ps(_mm256_broadcast_ss(query + j + 3), c3));
            even = _mm256_add_ps(even, _mm256_mul_ps(_mm256_broadcast_ss(query + j + 4), c4));
            odd = _mm256_add_ps(odd, _mm256_mul_ps(_mm256_broadcast_ss(query + j + 5), c5));
            even = _mm256_add_ps(even, _mm256_mul_ps(_mm256_broadcast_ss(query + j + 6), c6));
            odd = _mm256_add_ps(odd, _mm256_mul_ps(_mm256_broadcast_ss(query + j + 7), c7));
        }
        // _mm256_store_ps needs a 32-byte aligned target.
        alignas(32) float e[8];
        alignas(32) float o[8];
        _mm256_store_ps(e, even);
        _mm256_store_ps(o, odd);
        for (std::size_t lane = 0; lane < 8; ++lane) {
            float el = e[lane];
            float ol = o[lane];
            // j is a multiple of 8 here, so the parity of jj still picks the right sum: with dim
            // 10, value 8 goes to el and value 9 to ol.
            for (std::size_t jj = j; jj < dim; ++jj) {
                const float p = query[jj] * r[lane][jj];
                if ((jj & 1u) == 0) {
                    el += p;
                } else {
                    ol += p;
                }
            }
            out[i + lane] = el + ol;
        }
    }
    // The last count % 8 rows go the scalar way: with 19 rows, i stops at 16 and three are left.
    score_rows_scalar(query, rows + i, count - i, dim, out + i);
}

}  // namespace scan_detail

void score_rows(const float* query, const float* const* rows, std::size_t count, std::size_t dim, float* out) {
    if (scan_detail::wide_available()) {
        scan_detail::score_rows_avx2(query, rows, count, dim, out);
    } else {
        scan_detail::score_rows_scalar(query, rows, count, dim, out);
    }
}

// Grows the heap by one without looking at any limit; that is for the caller to check.
void TopK::push(SearchHit hit) {
    heap_.push_back(hit);
    std::push_heap(heap_.begin(), heap_.end(), hit_before);
}

// The heap must not be empty. pop_heap moves the worst hit to the back, where it is overwritten,
// and push_heap puts the new one in its place. The two hits are not compared here.
void TopK::replace_worst(SearchHit hit) {
    std::pop_heap(heap_.begin(), heap_.end(), hit_before);
    heap_.back() = hit;
    std::push_heap(heap_.begin(), heap_.end(), hit_before);
}

void TopK::merge(const TopK& other) {
    for (const auto& hit : other.heap_) offer(hit.row, hit.score);
}

// Moves the storage out, hence callable on an rvalue only.
std::vector<SearchHit> TopK::take_sorted() && {
    std::sort(heap_.begin(), heap_.end(), hit_before);
    return std::move(heap_);
}

}  // namespace qm::db
