// keyword_embeddings: an embedding provider for search tests: each text's vector is what
// `answer` says, and every text call is counted. Only texts embed; images fail. Long queries
// (more than ten characters) reach embed_text once each and never the query cache, so a
// count is the number of query vectors a search asked for.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "ml/provider.hpp"

namespace qm_test {

class KeywordEmbeddings final : public qm::ml::EmbeddingProvider {
public:
    using Answer = std::function<qm::Result<qm::ml::Embedding>(const std::string& text)>;
    explicit KeywordEmbeddings(Answer answer) : answer(std::move(answer)) {}

    Answer answer;                      // swap between calls, never during one
    mutable std::atomic<int> calls{0};  // embed_text and embed_texts calls

    std::string_view name() const override { return "keywords"; }
    bool is_remote() const override { return false; }
    const qm::ml::ModelInfo& model_info() const override { return qm::ml::kClipModelInfo; }
    std::size_t dim() const override { return qm::ml::kEmbeddingDim; }
    qm::Result<qm::ml::Embedding> embed_text(std::string_view text) const override {
        ++calls;
        return answer(std::string(text));
    }
    qm::Result<std::vector<qm::ml::Embedding>> embed_texts(std::span<const std::string> texts) const override {
        ++calls;
        std::vector<qm::ml::Embedding> out;
        for (const auto& t : texts) {
            auto v = answer(t);
            if (!v) return std::unexpected(v.error());
            out.push_back(std::move(*v));
        }
        return out;
    }
    qm::Result<qm::ml::Embedding> embed_image(std::span<const std::uint8_t>) const override { return none(); }
    qm::Result<std::vector<qm::ml::Embedding>> embed_images(std::span<const std::vector<std::uint8_t>>) const override {
        return none();
    }
    qm::Result<qm::ml::Embedding> embed_image_rgb(std::span<const std::uint8_t>) const override { return none(); }
    qm::Result<std::vector<qm::ml::Embedding>> embed_images_rgb(
        std::span<const std::vector<std::uint8_t>>) const override {
        return none();
    }
    std::string execution_provider() const override { return "CPU"; }

private:
    static std::unexpected<qm::Error> none() { return qm::fail("no images here"); }
};

}  // namespace qm_test
