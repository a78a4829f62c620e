/*
 * Keeps the process-wide locations of the ONNX Runtime library, the library search directories and
 * the models. The two single paths start from the environment and a setter replaces them; the
 * search list starts empty. Every access takes one mutex, and getters return copies, so callers
 * hold nothing that a later setter could change.
 */
#include "core/runtime_paths.hpp"

#include <cstdlib>
#include <mutex>

namespace qm::core {
namespace {

struct Paths {
    std::mutex mutex;
    std::optional<fs::path> ort;
    std::vector<fs::path> search;
    std::optional<fs::path> models;
};

std::optional<fs::path> inherited(const char* name) {
    const char* v = std::getenv(name);
    // A variable set to an empty string counts as unset.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return fs::path(v);
}

Paths& paths() {
    // The environment is read once, on the first call of any accessor; later changes to these
    // variables go unnoticed.
    static Paths* p = [] {
        auto* made = new Paths;
        made->ort = inherited("ORT_DYLIB_PATH");
        made->models = inherited("QUILLMERE_MODEL_DIR");
        return made;
    }();
    return *p;
}

}  // namespace

std::optional<fs::path> ort_dylib_path() {
    std::lock_guard lock(paths().mutex);
    return paths().ort;
}

void set_ort_dylib_path(const fs::path& path) {
    std::lock_guard lock(paths().mutex);
    paths().ort = path;
}

std::vector<fs::path> library_search_dirs() {
    std::lock_guard lock(paths().mutex);
    return paths().search;
}

void prepend_library_search_dir(const fs::path& dir) {
    std::lock_guard lock(paths().mutex);
    // The newest directory is searched first: adding A, then B gives B, A. Repeats are kept.
    paths().search.insert(paths().search.begin(), dir);
}

std::optional<fs::path> resource_model_dir() {
    std::lock_guard lock(paths().mutex);
    return paths().models;
}

void set_resource_model_dir(const fs::path& dir) {
    std::lock_guard lock(paths().mutex);
    paths().models = dir;
}

}  // namespace qm::core
