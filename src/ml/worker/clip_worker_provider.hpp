// clip_worker_provider: the embedding provider in the worker pool: each operation is one
// request to the --clip-worker child through the installed worker client
// (ml/runtime/clip_worker_client), whose reply is checked (one vector per input, each 512 finite
// values). The worker's own engine does the fallbacks. Its state (ready, model folder,
// initialisation error, last use) is process-wide: built once, never freed.
#pragma once

#include "ml/provider.hpp"

namespace qm::ml {

const EmbeddingProvider& worker_pool_clip();

}  // namespace qm::ml
