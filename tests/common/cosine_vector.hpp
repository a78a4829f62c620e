// cosine_vector: library-sized unit vectors at a chosen cosine with the direction e0, so a
// search test can say exactly how similar each stored photo is to the query.
#pragma once

#include <cmath>
#include <vector>

#include "db/photo_library.hpp"

namespace qm_test {

inline std::vector<float> at_cosine(double c) {
    std::vector<float> v(qm::db::kEmbeddingDim, 0.0f);
    v[0] = static_cast<float>(c);
    v[1] = static_cast<float>(std::sqrt(1.0 - c * c));
    return v;
}

}  // namespace qm_test
