// embedding: what a CLIP embedding is here: 512 L2-normalised floats, one per input text or image.
#pragma once

#include <cstddef>
#include <vector>

#include "core/vector_math.hpp"

namespace qm::ml {

using core::kEmbeddingDim;
using Embedding = std::vector<float>;

}  // namespace qm::ml
