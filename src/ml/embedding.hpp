// embedding: what a CLIP embedding is here: 512 L2-normalised floats, one per input text or image.
#pragma once

#include <cstddef>
#include <vector>

namespace qm::ml {

inline constexpr std::size_t kEmbeddingDim = 512;
using Embedding = std::vector<float>;

}  // namespace qm::ml
