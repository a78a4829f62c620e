// clip_engine: the one door through which texts and images become CLIP embeddings (512
// L2-normalised floats). Every operation stamps the last use, makes sure the engine (or, in
// worker mode, the --clip-worker child) is ready, and either sends one request to the worker
// or runs in this process under a shared lock on the engine. In process, a failed batch
// falls back as fixed below (texts one by one; images on the CPU fallback session or one by
// one); a list either comes back whole, one vector per input in input order, or fails.
// All operations are synchronous and may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ml/embedding.hpp"
#include "platform/error.hpp"

namespace qm::ml {

namespace fs = std::filesystem;

// The six embedding operations.
Result<Embedding> embed_text(std::string_view text);
Result<std::vector<Embedding>> embed_texts(std::span<const std::string> texts);
Result<Embedding> embed_image(std::span<const std::uint8_t> encoded);
Result<std::vector<Embedding>> embed_images(std::span<const std::vector<std::uint8_t>> encoded);
Result<Embedding> embed_image_rgb(std::span<const std::uint8_t> rgb);  // exactly 150,528 bytes
Result<std::vector<Embedding>> embed_images_rgb(std::span<const std::vector<std::uint8_t>> rgb);

// "DirectML" or "CPU" (the worker's report in worker mode); empty before any choice.
std::string current_execution_provider();
std::optional<std::string> clip_init_error();
void set_clip_init_error(std::string text);

// Brings the engine of a model folder into service (in process: sessions, tokenizer; worker
// mode: a ready worker). Cheap when already loaded. Errors are the user's texts.
Result<void> init_clip_engine(const fs::path& model_dir);
// The readiness step before every embedding: reloads an idle-unloaded engine once.
Result<void> ensure_clip_engine_loaded();
// Called every 60 s: unloads the engine (or stops the worker) after 30 idle minutes.
bool unload_clip_if_idle();

bool clip_ready();                        // CLIP_READY: the engine came up once in this process
std::optional<fs::path> clip_model_dir(); // CLIP_MODEL_DIR

}  // namespace qm::ml
