// clip_engine: the embedding provider in this process: the CLIP sessions and tokenizer of a
// model folder, run under a shared lock on the engine. A failed batch falls back as fixed in
// clip_engine.cpp (texts one by one; images on the CPU fallback session or one by one). The
// --clip-worker child serves with it; the application reaches it through ml::ai_hub() when
// CLIP runs in process. The engine's state is process-wide: built once, never freed.
#pragma once

#include "ml/provider.hpp"

namespace qm::ml {

const EmbeddingProvider& in_process_clip();

}  // namespace qm::ml
