// clip_engine: the embedding provider in this process: the CLIP sessions and tokenizer of a
// model folder, run under a shared lock on the engine. A failed batch falls back as
// clip_inference says (texts one by one; images on the CPU fallback session or one by one). The
// --clip-worker child serves with it; the application reaches it through ml::ai_hub() when
// CLIP runs in process. The engine's state is process-wide: built once, never freed.
#pragma once

#include <filesystem>

#include "ml/provider.hpp"

namespace qm::ml {

const EmbeddingProvider& in_process_clip();

// Loads the text encoder and tokenizer of `model_dir` alone into the in-process engine, as its
// load() does both; the image encoder is loaded by the first image call. A CLIP worker started
// again after an idle stop starts so: the query that woke it needs the text side only.
Result<void> load_in_process_text_first(const std::filesystem::path& model_dir);

}  // namespace qm::ml
