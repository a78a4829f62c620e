// clip_vocab: where the CLIP tokenizer's vocabulary file lies. The models reach a machine
// copied into a model folder, in a model hub's folder layout, or shipped in the resources
// beside the executable; the file is "vocab.txt" or "vocab_full.txt". The search never
// fails: with no candidate present it names <model folder>/vocab.txt and the loader reports it.
#pragma once

#include <filesystem>
#include <optional>

namespace qm::ml {

struct VocabSearchRoots {
    std::filesystem::path user_model_dir;              // <roaming>/quillmere/models
    std::optional<std::filesystem::path> exe_dir;      // folder of the running executable
};

// The roots of this process (nothing is created).
VocabSearchRoots default_vocab_search_roots();

// First existing candidate (file or folder) in the fixed order: the model folder and its hub
// layouts, then the user model folder, then the executable's resource folders.
std::filesystem::path resolve_vocab_path(const std::filesystem::path& model_dir, const VocabSearchRoots& roots);
std::filesystem::path resolve_vocab_path(const std::filesystem::path& model_dir);

}  // namespace qm::ml
