// embed_batch: the image batch size the indexing jobs hand to embed_images_rgb, worked out
// afresh on every call: CPU default while a GPU reset is being recovered, the size forced
// after a reset, the user's lock, QUILLMERE_EMBED_BATCH, then a default per provider. In
// worker mode the application process uses the user's lock, else the worker's report, else 8.
// Sizes outside 1..256 from config.json or the environment are ignored with a warning.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/setting_checks.hpp"

namespace qm::ml {

inline constexpr std::size_t kMaxEmbedBatch = core::kMaxEmbedBatch;  // the settings' own bound

std::size_t effective_embed_batch();
void lock_embed_batch(std::optional<std::size_t> value);  // the settings panel; clears the reset override
void arm_tdr_batch_override();                            // after a GPU device loss

// Pure rules, for tests.
std::size_t parse_embed_batch_env(std::optional<std::string_view> value);  // 0 = not usable
std::size_t dml_default_batch(std::uint64_t dedicated_vram_mb);

}  // namespace qm::ml
