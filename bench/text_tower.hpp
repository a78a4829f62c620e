// text_tower: the baseline of the benchmarks that embed a query with the ViT-B/16-shaped model's
// text encoder (the BERT-base tower of fixtures/clip-vit-b16): a bare ONNX Runtime session with
// the engine's own CPU options on the same file, and the prompts of a query tokenized beforehand,
// so that a run is the least the engine's text inference can be. The prompts are those a search
// of the keyword embeds (query_prompts: four for a short query).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ml/engine/clip_session.hpp"
#include "ml/engine/clip_vocab.hpp"
#include "ml/engine/tokenizer.hpp"
#include "ml/runtime/ort_runtime.hpp"
#include "core/shared_state.hpp"

namespace bench {

struct TokenizedPrompts {
    std::vector<std::int64_t> ids, mask;
    std::array<std::int64_t, 2> shape{};
};

// `prompts` as the engine lays them out: [N, 52] ids, 1 in the mask where the id is not 0.
inline TokenizedPrompts tokenize_prompts(const std::filesystem::path& models, const std::vector<std::string>& prompts) {
    auto tokenizer = qm::ml::load_vocab(qm::ml::resolve_vocab_path(models));
    if (!tokenizer) {
        std::fprintf(stderr, "text_tower: vocabulary: %s\n", tokenizer.error().message.c_str());
        std::exit(1);
    }
    TokenizedPrompts t;
    if (prompts.empty()) std::exit(1);
    t.ids = tokenizer->encode_batch(prompts);
    t.mask.resize(t.ids.size());
    for (std::size_t i = 0; i < t.ids.size(); ++i) t.mask[i] = t.ids[i] != 0 ? 1 : 0;
    t.shape = {static_cast<std::int64_t>(prompts.size()), static_cast<std::int64_t>(qm::ml::kTextSequenceLength)};
    return t;
}

// A bare session on the text encoder of `models`, with the engine's options.
class BareTextSession {
public:
    explicit BareTextSession(const std::filesystem::path& models)
        : session_(make(models)), memory_(Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU)) {}

    // One inference of the prompts; its float16 output's first value keeps it from being dropped.
    float run(TokenizedPrompts& t) {
        std::array<Ort::Value, 2> inputs{
            Ort::Value::CreateTensor<std::int64_t>(memory_, t.ids.data(), t.ids.size(), t.shape.data(), t.shape.size()),
            Ort::Value::CreateTensor<std::int64_t>(memory_, t.mask.data(), t.mask.size(), t.shape.data(), t.shape.size())};
        const std::array<const char*, 2> names{"input_ids", "attention_mask"};
        const char* out_name = "out_embedding";
        auto out = session_->Run(Ort::RunOptions{nullptr}, names.data(), inputs.data(), 2, &out_name, 1);
        return out.at(0).GetTensorData<Ort::Float16_t>()[0].ToFloat();
    }

    static unsigned threads() { return qm::ml::text_intra_threads_for(qm::core::logical_cores()); }

private:
    static std::unique_ptr<Ort::Session> make(const std::filesystem::path& models) {
        if (auto ok = qm::ml::ensure_ort_runtime(); !ok) {
            std::fprintf(stderr, "text_tower: ONNX Runtime: %s\n", ok.error().message.c_str());
            std::exit(1);
        }
        auto options = qm::ml::cpu_session_options(threads(), /*no_spinning=*/true);
        if (!options) std::exit(1);
        return std::make_unique<Ort::Session>(qm::ml::ort_env(), (models / "text_encoder.onnx").c_str(), *options);
    }

    std::unique_ptr<Ort::Session> session_;
    Ort::MemoryInfo memory_;
};

}  // namespace bench
