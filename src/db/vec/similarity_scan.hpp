// similarity_scan: the dot product every vector query shares, and the order of its hits.
// A query is floats; a row is the halves vec.f16 stores, widened exactly to float as they are
// read (on the wide paths once transposed, by f16_to_f32 on the scalar one), so memory holds and
// every scan reads two bytes per value.
// Scores are fixed to the bit: two 32-bit partial sums, one over the even and one over the odd
// indices, each walked in increasing order, every product rounded to float before it is added
// (never fused), the score being even + odd. The wide paths compute sixteen rows at once (the
// AVX2 one a row per lane, the AVX-512 one a row per pair of lanes, even and odd), each lane doing
// exactly its sum's sequence, so they give the same bits as the scalar path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qm::db {

struct SearchHit {
    std::uint64_t row = 0;
    float score = 0.0f;
    friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// The one hit order: higher score first, equal scores by row ascending. A NaN score sorts after
// every number (a total order, so sorting never meets undefined behaviour).
bool hit_before(const SearchHit& a, const SearchHit& b);

float dot_product(const float* query, const std::uint16_t* row, std::size_t dim);

// Scores `count` rows, row i starting at rows[i], into out[i].
void score_rows(const float* query, const std::uint16_t* const* rows, std::size_t count, std::size_t dim, float* out);

// The best k hits offered so far, in hit order; worst first is dropped.
class TopK {
public:
    explicit TopK(std::size_t k) : k_(k) {}
    void offer(std::uint64_t row, float score) {
        // Most rows of a scan score below the worst kept hit: a plain comparison turns them away
        // (exactly hit_before's answer, as neither score is then NaN).
        if (heap_.size() == k_ && k_ != 0 && score < heap_.front().score) return;
        if (heap_.size() < k_) {
            push(SearchHit{row, score});
        } else if (k_ != 0 && hit_before(SearchHit{row, score}, heap_.front())) {
            replace_worst(SearchHit{row, score});
        }
    }
    void merge(const TopK& other);
    std::vector<SearchHit> take_sorted() &&;

private:
    void push(SearchHit hit);
    void replace_worst(SearchHit hit);
    std::size_t k_;
    std::vector<SearchHit> heap_;  // a heap whose front is the worst kept hit
};

namespace scan_detail {
bool wide_available();  // AVX2 and F16C: sixteen rows a step, in two registers
void score_rows_scalar(const float* query, const std::uint16_t* const* rows, std::size_t count, std::size_t dim, float* out);
bool wider_available();  // AVX-512F, VL and BW: sixteen rows a step
// Only when wide_available() / wider_available().
void score_rows_avx2(const float* query, const std::uint16_t* const* rows, std::size_t count, std::size_t dim, float* out);
void score_rows_avx512(const float* query, const std::uint16_t* const* rows, std::size_t count, std::size_t dim, float* out);
}  // namespace scan_detail

}  // namespace qm::db
