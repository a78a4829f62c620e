/*
 * Decides whether a file can serve as a CLIP model file by actually opening it. The file's name
 * picks its kind, and the kind picks the test: an encoder is loaded into a CPU session of ONNX
 * Runtime and its input and output names are compared with the expected ones, while a vocabulary
 * is read by the tokenizer. Exceptions that ONNX Runtime throws during the load are turned into
 * error texts.
 */
#include "service/models/model_check.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "ml/runtime/ort_runtime.hpp"
#include "ml/engine/tokenizer.hpp"
#include "service/models/model_files.hpp"

namespace qm::service {
namespace {

// Each name arrives in memory owned by a temporary pointer, so it has to be copied into the string
// within the same statement.
std::vector<std::string> names(const Ort::Session& s, bool inputs) {
    Ort::AllocatorWithDefaultOptions alloc;
    std::vector<std::string> out;
    const std::size_t n = inputs ? s.GetInputCount() : s.GetOutputCount();
    for (std::size_t i = 0; i < n; ++i)
        out.emplace_back(inputs ? s.GetInputNameAllocated(i, alloc).get() : s.GetOutputNameAllocated(i, alloc).get());
    return out;
}

std::string joined_names(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
    return s.empty() ? "none" : s;
}

Result<void> check_encoder(const std::filesystem::path& file, const std::vector<std::string>& want_inputs) {
    // The runtime has to be up before the options and the session are made, since both call into
    // its library.
    if (auto rt = ml::ensure_ort_runtime(); !rt) return std::unexpected(rt.error());
    auto options = ml::cpu_session_options(1, true);
    if (!options) return std::unexpected(options.error());
    try {
        Ort::Session session(ml::ort_env(), file.c_str(), *options);
        const auto in = names(session, true);
        const auto out = names(session, false);
        for (const auto& w : want_inputs)
            if (std::find(in.begin(), in.end(), w) == in.end())
                return fail("the model has no input {} (inputs: {})", w, joined_names(in));
        if (std::find(out.begin(), out.end(), "out_embedding") == out.end())
            return fail("the model has no output out_embedding (outputs: {})", joined_names(out));
        return {};
    } catch (const Ort::Exception& e) {
        return fail("ONNX Runtime cannot load it: {}", e.what());
    }
}

Result<void> check_vocabulary(const std::filesystem::path& file) {
    auto tokenizer = ml::load_vocab(file);
    if (!tokenizer) return std::unexpected(tokenizer.error());
    const auto& v = tokenizer->vocab();
    const auto at = [&](const char* token, std::uint32_t id) {
        const auto it = v.find(token);
        return it != v.end() && it->second == id;
    };
    if (!at("[UNK]", ml::kUnknownTokenId) || !at("[CLS]", ml::kStartTokenId) || !at("[SEP]", ml::kEndTokenId))
        return fail("not a CLIP vocabulary: [UNK], [CLS] and [SEP] are not at lines 101 to 103");
    return {};
}

}  // namespace

ModelFileKind model_file_kind(std::string_view name) {
    if (name == kClipImageModelFile) return ModelFileKind::image_encoder;
    if (name == kClipTextModelFile) return ModelFileKind::text_encoder;
    // A name that is neither encoder's counts as the vocabulary; an unknown name is not refused
    // here.
    return ModelFileKind::vocabulary;
}

Result<void> check_model_file(const std::filesystem::path& file, ModelFileKind kind) {
    switch (kind) {
        case ModelFileKind::image_encoder: return check_encoder(file, {"pixel_values"});
        case ModelFileKind::text_encoder: return check_encoder(file, {"input_ids", "attention_mask"});
        case ModelFileKind::vocabulary: return check_vocabulary(file);
    }
    return fail("unknown model file kind");
}

}  // namespace qm::service
