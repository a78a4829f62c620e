/*
 * Routes embedding calls to one of two providers, the worker pool or the engine in this process.
 * The Hub object keeps no state of its own: each method asks current() and passes its arguments
 * and result straight through. init_ai_hub logs which provider that is at the time of the call.
 */
#include "ml/hub.hpp"

#include "core/config.hpp"
#include "core/log/logger.hpp"
#include "ml/engine/clip_engine.hpp"
#include "ml/runtime/clip_mode.hpp"
#include "ml/worker/clip_worker_provider.hpp"

namespace qm::ml {
namespace {

constexpr std::string_view kLog = "quillmere_lib::ml::provider";

// Forwards every call to the provider of the current mode.
class Hub final : public EmbeddingProvider {
public:
    // Like every forward here, this picks the provider anew, so two calls in a row can reach
    // different providers if the mode changes between them.
    std::string_view name() const override { return current().name(); }
    bool is_remote() const override { return current().is_remote(); }
    const ModelInfo& model_info() const override { return current().model_info(); }
    std::size_t dim() const override { return current().dim(); }
    Result<Embedding> embed_text(std::string_view text) const override { return current().embed_text(text); }
    Result<std::vector<Embedding>> embed_texts(std::span<const std::string> texts) const override {
        return current().embed_texts(texts);
    }
    Result<Embedding> embed_image(std::span<const std::uint8_t> encoded) const override {
        return current().embed_image(encoded);
    }
    Result<std::vector<Embedding>> embed_images(std::span<const std::vector<std::uint8_t>> encoded) const override {
        return current().embed_images(encoded);
    }
    Result<Embedding> embed_image_rgb(std::span<const std::uint8_t> rgb) const override {
        return current().embed_image_rgb(rgb);
    }
    Result<std::vector<Embedding>> embed_images_rgb(std::span<const std::vector<std::uint8_t>> rgb) const override {
        return current().embed_images_rgb(rgb);
    }
    std::string execution_provider() const override { return current().execution_provider(); }
    // Loads only the provider current at this moment; after a mode change the other one has its
    // own load state, which ready() and ensure_loaded() then report on.
    Result<void> load(const std::filesystem::path& model_dir) const override { return current().load(model_dir); }
    Result<void> ensure_loaded() const override { return current().ensure_loaded(); }
    bool unload_if_idle() const override { return current().unload_if_idle(); }
    bool ready() const override { return current().ready(); }
    std::optional<std::filesystem::path> model_dir() const override { return current().model_dir(); }
    std::optional<std::string> init_error() const override { return current().init_error(); }
    void set_init_error(std::string text) const override { current().set_init_error(std::move(text)); }

private:
    // The single place where the choice is made. Caching its result in Hub would leave calls on
    // the old provider after a mode change.
    static const EmbeddingProvider& current() { return clip_worker_mode() ? worker_pool_clip() : in_process_clip(); }
};

}  // namespace

const EmbeddingProvider& ai_hub() {
    static const Hub* hub = new Hub;  // never freed: callers may run during static destruction
    return *hub;
}

void init_ai_hub() {
    const auto config = core::load_config();
    // An unreadable config gives the defaults, so start-up goes on and the line below is still
    // logged.
    const AiConfig ai = config ? config->ai : AppConfig{}.ai;
    // Only warns: the setting has no effect on current(), which looks at the worker mode alone.
    if (ai.embedding_provider == "remote-clip") log::warn(kLog, "[AiHub] remote-clip 尚未实现，回退本地 ORT");
    const EmbeddingProvider& hub = ai_hub();
    log::info(kLog, "[AiHub] initialized: provider={}, model_id={}, dim=Some({})", hub.name(), hub.model_info().model_id,
              hub.model_info().dim);
}

}  // namespace qm::ml
