/*
 * Scores rows of halves against a float query and ranks the results. score_rows sends a call down
 * one of three roads by what the processor supports, with dot_product as the scalar reference for
 * the sums. TopK holds its hits in a heap ordered by hit_before, and the same comparison sorts
 * them at the end, so what is kept and how it is listed agree.
 */
#include "db/vec/similarity_scan.hpp"

#include <algorithm>
#include <cmath>

#include "db/vec/half_float.hpp"
#include "db/vec/similarity_scan_parts.hpp"

namespace qm::db {

bool hit_before(const SearchHit& a, const SearchHit& b) {
    const bool a_nan = std::isnan(a.score);
    const bool b_nan = std::isnan(b.score);
    // With one NaN, a comes first exactly when b is the NaN; two NaNs fall through to the row.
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
    // An odd dim leaves one value at an even index: with dim 5, index 4 joins 0 and 2 in the even
    // sum.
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
    // AVX2 and F16C are required too, because the AVX-512 road hands its last rows to
    // score_rows_wide.
    static const bool available = wide_available() && __builtin_cpu_supports("avx512f") &&
                                  __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
    return available;
}

void score_rows_scalar(const float* query, const std::uint16_t* const* rows, std::size_t count, std::size_t dim, float* out) {
    for (std::size_t i = 0; i < count; ++i) out[i] = dot_product(query, rows[i], dim);
}

// The AVX2 road: sixteen rows a step, a row per lane, in two groups of eight.
__attribute__((target("avx2,f16c"))) void score_rows_avx2(const float* query, const std::uint16_t* const* rows, std::size_t count,
                                                     std::size_t dim, float* out) {
    score_rows_wide(query, rows, count, dim, out);
}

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
    // The standard heap puts its greatest element in front; under hit_before that is the hit
    // sorting last, the worst.
    std::push_heap(heap_.begin(), heap_.end(), hit_before);
}

// Needs a non-empty heap, which offer ensures. With k = 2 and scores 0.9 and 0.5 kept, offering
// 0.7 moves 0.5 to the back, where it is overwritten.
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
