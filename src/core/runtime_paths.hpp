// runtime_paths: where this process loads ONNX Runtime from and which model folder the
// resources offer. Start-up stages them once, on the main thread, before the threads
// that read them start; readers take a copy. The environment is never changed: the
// values start from what the process inherited (ORT_DYLIB_PATH, QUILLMERE_MODEL_DIR).
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace qm::core {

namespace fs = std::filesystem;

std::optional<fs::path> ort_dylib_path();
void set_ort_dylib_path(const fs::path& path);

// Folders searched first for the runtime's own dependent libraries (the chosen library's folder).
std::vector<fs::path> library_search_dirs();
void prepend_library_search_dir(const fs::path& dir);

std::optional<fs::path> resource_model_dir();  // QUILLMERE_MODEL_DIR
void set_resource_model_dir(const fs::path& dir);

}  // namespace qm::core
