// clip_engine_build: the sessions of a CLIP model folder made ready to run: the text session
// and tokenizer, and the image session on the provider chosen for it, made at background
// priority so its intra-op threads leave the cores to searches. A model file that fails to load
// is kept and said to be possibly damaged, with its size.
#pragma once

#include <filesystem>
#include <memory>

#include "ml/engine/clip_sessions.hpp"
#include "platform/error.hpp"

namespace qm::ml {

// Which sessions a load builds. A reload for a text query builds the text side alone: the image
// encoder is several times its size, and a search waits for whatever the load builds. The image
// session follows on the first image call (load_image_session).
enum class ClipSessionSet { all, text };

Result<std::unique_ptr<ClipSessions>> build_clip_sessions(const std::filesystem::path& model_dir, ClipSessionSet set);

// The image session of `engine.image_model_path` into `engine`.
Result<void> load_image_session(ClipSessions& engine, unsigned intra_threads);

}  // namespace qm::ml
