// vector_math: the arithmetic of CLIP embeddings that every floor holding one shares: their
// dimension, the sum of squares, the dot product, cosine similarity and L2 normalisation.
// Single precision, summed in index order: a score computed in two places is the same bits.
// (The similarity scan over the vector file keeps its own wide loops; these are for single vectors.)
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

namespace qm::core {

// Values in one image or text embedding of the CLIP model.
inline constexpr std::size_t kEmbeddingDim = 512;

inline float sum_of_squares(std::span<const float> v) {
    float sum = 0.0f;
    for (float x : v) sum += x * x;
    return sum;
}

inline float l2_norm(std::span<const float> v) { return std::sqrt(sum_of_squares(v)); }

// Over the shorter one's length. From -0, the identity of IEEE addition, so the sign of an
// all-zero sum is that of its terms.
inline float dot(std::span<const float> a, std::span<const float> b) {
    const std::size_t n = std::min(a.size(), b.size());
    float sum = -0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

// The dot product over the product of the norms (each of the whole vector); 0 when either is all zeros.
inline float cosine(std::span<const float> a, std::span<const float> b) {
    const float d = dot(a, b);
    const float na = sum_of_squares(a);
    const float nb = sum_of_squares(b);
    if (na == 0 || nb == 0) return 0;
    return d / (std::sqrt(na) * std::sqrt(nb));
}

// Every value divided by norm (a division, not a product with the reciprocal: the bits differ).
inline void divide_by(std::span<float> v, float norm) {
    for (float& x : v) x /= norm;
}

// To unit length, unless the vector is all zeros (then left as it is).
inline void normalise_l2(std::span<float> v) {
    const float sum = sum_of_squares(v);
    if (sum != 0.0f) divide_by(v, std::sqrt(sum));
}

}  // namespace qm::core
