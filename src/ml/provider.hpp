// provider: the one door through which texts and images become CLIP embeddings (512
// L2-normalised floats), and through which the model is brought into service. It has two
// implementations: the engine in this process (ml/engine/clip_engine) and the --clip-worker child
// of the worker pool (ml/worker/clip_worker_provider); ml/hub says which one the process uses. Every
// embedding stamps the last use and makes sure the engine (or a worker) is ready; a list
// either comes back whole, one vector per input in input order, or fails. Errors are the
// user's texts. The providers hold no state of their own (the engine's state is process-wide),
// so every operation is const, synchronous and safe from any thread.
#pragma once

#include <cstddef>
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

struct ModelInfo {
    std::string_view model_id;
    std::size_t dim;
    std::size_t max_text_len;
};
inline constexpr ModelInfo kClipModelInfo{"chinese-clip/vit-b16-fp16", kEmbeddingDim, 52};

class EmbeddingProvider {
public:
    virtual ~EmbeddingProvider() = default;

    virtual std::string_view name() const = 0;
    virtual bool is_remote() const = 0;
    virtual const ModelInfo& model_info() const = 0;
    virtual std::size_t dim() const = 0;

    // The six embedding operations.
    virtual Result<Embedding> embed_text(std::string_view text) const = 0;
    virtual Result<std::vector<Embedding>> embed_texts(std::span<const std::string> texts) const = 0;
    virtual Result<Embedding> embed_image(std::span<const std::uint8_t> encoded) const = 0;
    virtual Result<std::vector<Embedding>> embed_images(std::span<const std::vector<std::uint8_t>> encoded) const = 0;
    virtual Result<Embedding> embed_image_rgb(std::span<const std::uint8_t> rgb) const = 0;  // exactly 150,528 bytes
    virtual Result<std::vector<Embedding>> embed_images_rgb(std::span<const std::vector<std::uint8_t>> rgb) const = 0;

    // "DirectML" or "CPU" (the worker's report in the worker pool); empty before any choice.
    virtual std::string execution_provider() const = 0;

    // The life cycle; the defaults are those of a provider that needs no loading.
    // Brings the model of a folder into service (in process: sessions, tokenizer; worker pool:
    // a ready worker). Cheap when already loaded.
    virtual Result<void> load(const std::filesystem::path& model_dir) const;
    // The readiness step before every embedding: reloads an idle-unloaded engine once.
    virtual Result<void> ensure_loaded() const;
    // Called every 60 s: unloads the engine (or stops the worker) after 30 idle minutes.
    virtual bool unload_if_idle() const;
    virtual bool ready() const;                                   // the model came up once in this process
    virtual std::optional<std::filesystem::path> model_dir() const;  // the folder it came up from
    virtual std::optional<std::string> init_error() const;        // why it did not come up
    virtual void set_init_error(std::string text) const;
};

}  // namespace qm::ml
