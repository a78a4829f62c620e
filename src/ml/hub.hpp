// hub: the provider the process uses (ml/provider is the door; this says which of its two
// implementations stands behind it) and its start-up line.
#pragma once

#include "ml/provider.hpp"

namespace qm::ml {

// The process's provider: the worker pool in worker mode (ml/runtime/clip_mode), else the engine in
// this process; asked afresh on every call, like the mode.
const EmbeddingProvider& ai_hub();

// Reads config.json (defaults when unreadable) and logs "[AiHub] initialized: …"; the only
// provider is the local one ("remote-clip" in the settings falls back to it with a warning).
// Called once by start-up.
void init_ai_hub();

}  // namespace qm::ml
