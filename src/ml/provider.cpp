#include "ml/provider.hpp"

#include <atomic>
#include <mutex>

#include "core/config.hpp"
#include "core/logger.hpp"

namespace qm::ml {
namespace {

constexpr std::string_view kLog = "quillmere_lib::ml::provider";
constexpr ModelInfo kClipModel{"chinese-clip/vit-b16-fp16", kEmbeddingDim, 52};

class LocalOrtProvider final : public EmbeddingProvider {
public:
    std::string_view name() const override { return "local-ort"; }
    bool is_remote() const override { return false; }
    const ModelInfo& model_info() const override { return kClipModel; }
    std::size_t dim() const override { return kEmbeddingDim; }
    Result<Embedding> embed_text(std::string_view text) const override { return ml::embed_text(text); }
    Result<std::vector<Embedding>> embed_texts(std::span<const std::string> texts) const override {
        return ml::embed_texts(texts);
    }
    Result<Embedding> embed_image(std::span<const std::uint8_t> encoded) const override { return ml::embed_image(encoded); }
    Result<Embedding> embed_image_rgb(std::span<const std::uint8_t> rgb) const override { return ml::embed_image_rgb(rgb); }
    Result<std::vector<Embedding>> embed_images_rgb(std::span<const std::vector<std::uint8_t>> rgb) const override {
        return ml::embed_images_rgb(rgb);
    }
    Result<std::vector<Embedding>> embed_images(std::span<const std::vector<std::uint8_t>> encoded) const override {
        return ml::embed_images(encoded);
    }
};

std::atomic<const EmbeddingProvider*> g_hub{nullptr};
std::mutex g_hub_lock;

}  // namespace

std::unique_ptr<EmbeddingProvider> create_embedding_provider(const AiConfig& config) {
    if (config.embedding_provider == "remote-clip") log::warn(kLog, "[AiHub] remote-clip 尚未实现，回退本地 ORT");
    return std::make_unique<LocalOrtProvider>();
}

void init_ai_hub() {
    const auto config = core::load_config();
    auto provider = create_embedding_provider(config ? config->ai : AppConfig{}.ai);
    {
        std::lock_guard lock(g_hub_lock);
        if (!g_hub.load()) g_hub.store(provider.release());  // lives for the process
    }
    const EmbeddingProvider* hub = g_hub.load();
    log::info(kLog, "[AiHub] initialized: provider={}, model_id={}, dim=Some({})", hub->name(), hub->model_info().model_id,
              hub->model_info().dim);
}

const EmbeddingProvider* ai_hub() { return g_hub.load(); }

}  // namespace qm::ml
