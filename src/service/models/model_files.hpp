// model_files: which folder the model loaders read from, and the model files copied into the
// user's model folder at start-up. A folder holds the CLIP model when it holds the image
// encoder. Nothing is cached: every call looks at the file system (and the model folder the
// resources offer) afresh, so a download or a newly placed file is seen by the next call.
// No CLIP vocabulary ships with this build: the user's model folder must hold vocab.txt when
// the models live elsewhere, and ensure_clip_vocab copies it from there.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/error.hpp"

namespace qm::service {

namespace fs = std::filesystem;

inline constexpr const char* kClipImageModelFile = "image_encoder_dml.onnx";
inline constexpr const char* kClipTextModelFile = "text_encoder.onnx";

bool has_clip_model(const fs::path& dir);
// Any of the vocabulary places inside the folder holds a file.
bool has_clip_vocab(const fs::path& dir);

// Where the files are looked for; default_model_roots() is this process's.
struct ModelRoots {
    fs::path user_model_dir;
    std::optional<fs::path> env_model_dir;  // the resource/environment model folder
    std::optional<fs::path> exe_dir;
};
ModelRoots default_model_roots();

// resources/models beside the executable, else two levels up; none when neither exists.
std::optional<fs::path> resources_models_dir(const ModelRoots& roots = default_model_roots());
// The model folder to load from; always a folder, which need not exist.
fs::path get_model_dir(const ModelRoots& roots = default_model_roots());
// Gives the model folder a vocab.txt when it has none (from the resources or the user's folder).
void ensure_clip_vocab(const fs::path& model_dir, const ModelRoots& roots = default_model_roots());
// The text-recognition files from the resources into the user's model folder, unless they are
// there whole; the error names the file and carries the system's text (a full disk). Start-up
// runs it, and every text-recognition run again, so a copy that failed is retried.
Result<void> ensure_ocr_models(const ModelRoots& roots = default_model_roots());
// The folder the text-recognition models are read from: the model folder when it holds them,
// else the user's model folder, else the resources' (the models ship with the application).
// Tries the copy into the user's folder again first.
fs::path ocr_model_dir();
// Start-up: vocabulary and text-recognition files into the user's folder; logs the folders.
void init_ml_service(const ModelRoots& roots = default_model_roots());

}  // namespace qm::service
