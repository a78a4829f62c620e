/*
 * Builds one ordered list of candidate paths from the search roots and returns the first that
 * exists. The one-argument form takes its roots from the running process, while the other uses
 * only what it is given.
 */
#include "ml/engine/clip_vocab.hpp"

#include <system_error>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/data_dirs.hpp"

namespace qm::ml {
namespace fs = std::filesystem;

namespace {

const fs::path kHub = fs::path("AI-ModelScope") / "chinese-clip-vit-base-patch16";
const fs::path kBare = "chinese-clip-vit-base-patch16";

// The error_code overload does not throw, so a path that cannot be examined counts as absent.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

}  // namespace

VocabSearchRoots default_vocab_search_roots() {
    VocabSearchRoots roots;
    // Always the "quillmere" folder, whatever the app name; user_model_dir() would create it.
    roots.user_model_dir = platform::roaming_data_dir() / "quillmere" / "models";
    // exe_dir stays empty when the executable's path is unknown, which drops its candidates from
    // the search.
    if (auto exe = platform::current_exe_path(); exe && exe->has_parent_path()) roots.exe_dir = exe->parent_path();
    return roots;
}

fs::path resolve_vocab_path(const fs::path& model_dir, const VocabSearchRoots& roots) {
    const fs::path& m = model_dir;
    const fs::path& u = roots.user_model_dir;
    // The order decides the winner: m / "vocab_full.txt" is reached only after both hub layouts
    // have been tried.
    std::vector<fs::path> candidates = {
        m / "vocab.txt",
        m / kHub / "vocab.txt",
        m / kBare / "vocab.txt",
        m / kHub / "vocab_full.txt",
        m / kBare / "vocab_full.txt",
        m / "vocab_full.txt",
        u / "vocab.txt",
        u / kHub / "vocab_full.txt",
    };
    if (roots.exe_dir) {
        const fs::path& e = *roots.exe_dir;
        for (const fs::path& base : {e / "models", e / "resources" / "models", e / "_up_" / "resources" / "models"})
            candidates.push_back(base / "vocab.txt");
        // A second pass, so a vocab.txt under any of the three bases beats a vocab_full.txt.
        for (const fs::path& base : {e / "models", e / "resources" / "models", e / "_up_" / "resources" / "models"})
            candidates.push_back(base / kHub / "vocab_full.txt");
    }
    for (const auto& c : candidates) {
        if (present(c)) return c;
    }
    return m / "vocab.txt";
}

fs::path resolve_vocab_path(const fs::path& model_dir) {
    return resolve_vocab_path(model_dir, default_vocab_search_roots());
}

}  // namespace qm::ml
