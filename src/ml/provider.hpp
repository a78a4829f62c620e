// provider: the process-wide embedding provider that the model service and the indexing
// pipeline embed through, so neither depends on where embeddings come from. The only
// implementation is "local-ort", which forwards to the CLIP engine facade; "remote-clip" in
// the settings falls back to it with a warning. AI_HUB is set once at start-up and never
// replaced; the provider holds no state, so any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ml/clip_engine.hpp"
#include "records/app_config_record.hpp"

namespace qm::ml {

struct ModelInfo {
    std::string_view model_id;
    std::size_t dim;
    std::size_t max_text_len;
};

class EmbeddingProvider {
public:
    virtual ~EmbeddingProvider() = default;
    virtual std::string_view name() const = 0;
    virtual bool is_remote() const = 0;
    virtual const ModelInfo& model_info() const = 0;
    virtual std::size_t dim() const = 0;
    virtual Result<Embedding> embed_text(std::string_view text) const = 0;
    virtual Result<std::vector<Embedding>> embed_texts(std::span<const std::string> texts) const = 0;
    virtual Result<Embedding> embed_image(std::span<const std::uint8_t> encoded) const = 0;
    virtual Result<Embedding> embed_image_rgb(std::span<const std::uint8_t> rgb) const = 0;
    virtual Result<std::vector<Embedding>> embed_images_rgb(std::span<const std::vector<std::uint8_t>> rgb) const = 0;
    virtual Result<std::vector<Embedding>> embed_images(std::span<const std::vector<std::uint8_t>> encoded) const = 0;
};

std::unique_ptr<EmbeddingProvider> create_embedding_provider(const AiConfig& config);

// Reads config.json (defaults when unreadable), builds the provider and sets AI_HUB unless
// already set; logs "[AiHub] initialized: …". Called once by start-up.
void init_ai_hub();
// The hub's provider; nullptr before init_ai_hub.
const EmbeddingProvider* ai_hub();

}  // namespace qm::ml
