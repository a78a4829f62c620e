/*
 * Finds the folder that holds the CLIP and OCR models and fills the user's model folder from local
 * copies. The candidate roots travel in a ModelRoots value, so the same search works on the
 * process's own folders or on others. Copying comes in two forms, one for the vocabulary and one
 * for the OCR set, and both put back files that are missing or cut short while leaving other
 * differing files alone. init_ml_service runs both copies and logs the chosen folder without
 * loading a model; ocr_model_dir repeats the OCR copy before it answers.
 */
#include "service/models/model_files.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <vector>
#include <string>
#include <system_error>

#include "core/log/logger.hpp"
#include "core/runtime_paths.hpp"
#include "ml/runtime/ort_runtime.hpp"
#include "ocr/ocr_engine.hpp"
#include "platform/data_dirs.hpp"
#include "platform/file_io.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::service::model_files";
constexpr std::array<const char*, 3> kOcrFiles{"ch_PP-OCRv4_det_infer.onnx", "ch_PP-OCRv4_rec_infer.onnx",
                                               "ppocr_keys_v1.txt"};

// An error while looking, such as a denied folder, counts as absent instead of throwing.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::string text(const fs::path& p) { return p.string(); }

// The vocabulary places inside one model folder, in the order they are tried.
std::array<fs::path, 5> vocab_locations(const fs::path& m) {
    const fs::path hub = fs::path("AI-ModelScope") / "chinese-clip-vit-base-patch16";
    return {m / "vocab.txt", m / hub / "vocab.txt", m / hub / "vocab_full.txt",
            m / "chinese-clip-vit-base-patch16" / "vocab_full.txt", m / "vocab_full.txt"};
}

// Through platform's crash-safe write (a temp name in the target's folder, flushed, renamed): a
// cut-short copy never takes the target's name, and a failure carries the system's own text
// ("No space left on device"), which the library's copy lost. Answers the bytes copied.
Result<std::uintmax_t> copy_file_atomic(const fs::path& from, const fs::path& to) {
    // The source is read whole into memory before anything is written, so a read failure leaves
    // the target untouched.
    auto bytes = platform::read_file(from);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto written = platform::write_file_atomic(to, *bytes); !written) return std::unexpected(written.error());
    return bytes->size();
}

// A copy cut short: fewer bytes than the source, and those the source's first ones. A file that
// differs otherwise is the user's own and stays.
bool is_truncated_copy(const fs::path& copy, const fs::path& source) {
    std::error_code ec;
    const auto have = fs::file_size(copy, ec);
    if (ec) return false;
    const auto full = fs::file_size(source, ec);
    // A copy as long as its source or longer is never called truncated, whatever it contains.
    if (ec || have >= full) return false;
    std::ifstream a(copy, std::ios::binary), b(source, std::ios::binary);
    if (!a || !b) return false;
    std::vector<char> x(1 << 16), y(1 << 16);
    // Compares in blocks of 65536 bytes over the copy's length only: a copy of 100000 bytes takes
    // one full block and one of 34464. An empty copy of a non-empty source skips the loop and
    // counts as truncated.
    for (std::uintmax_t left = have; left > 0;) {
        const auto n = static_cast<std::streamsize>(std::min<std::uintmax_t>(left, x.size()));
        if (!a.read(x.data(), n) || !b.read(y.data(), n)) return false;
        if (!std::equal(x.begin(), x.begin() + n, y.begin())) return false;
        left -= static_cast<std::uintmax_t>(n);
    }
    return true;
}

}  // namespace

// Looks for the image encoder alone; a folder without the text encoder still passes.
bool has_clip_model(const fs::path& dir) { return present(dir / kClipImageModelFile); }

bool has_clip_vocab(const fs::path& dir) {
    for (const auto& p : vocab_locations(dir))
        if (present(p)) return true;
    return false;
}

ModelRoots default_model_roots() {
    return ModelRoots{platform::user_model_dir(), core::resource_model_dir(), ml::exe_dir()};
}

// Tries the folder beside the executable first, then the one two levels higher: for a/b/c that is
// a/resources/models. Without a known executable folder there is no answer.
std::optional<fs::path> resources_models_dir(const ModelRoots& roots) {
    if (!roots.exe_dir) return std::nullopt;
    const fs::path beside = *roots.exe_dir / "resources" / "models";
    if (present(beside)) return beside;
    const fs::path up = roots.exe_dir->parent_path().parent_path() / "resources" / "models";
    if (present(up)) return up;
    return std::nullopt;
}

// Folders with the image encoder come first, in the order environment, user, resources. If none
// has it, an existing environment folder is taken, and otherwise the user's folder, which may not
// exist yet.
fs::path get_model_dir(const ModelRoots& roots) {
    const fs::path& u = roots.user_model_dir;
    const bool u_has = has_clip_model(u);
    log::info(kLog, "[MlService] get_model_dir: user_model_dir={}, exists={}", text(u), present(u));
    log::info(kLog, "[MlService] get_model_dir: has_clip_model={}", u_has);
    if (roots.env_model_dir && present(*roots.env_model_dir) && has_clip_model(*roots.env_model_dir)) {
        log::info(kLog, "[MlService] get_model_dir: using env dir: {}", text(*roots.env_model_dir));
        return *roots.env_model_dir;
    }
    if (u_has) {
        log::info(kLog, "[MlService] get_model_dir: using user model dir (has CLIP): {}", text(u));
        return u;
    }
    if (auto res = resources_models_dir(roots)) {
        const bool has = has_clip_model(*res);
        log::info(kLog, "[MlService] get_model_dir: checking resources dir: {}, has_clip={}", text(*res), has);
        if (has) {
            log::info(kLog, "[MlService] get_model_dir: using resources dir (has CLIP): {}", text(*res));
            return *res;
        }
    }
    if (roots.env_model_dir && present(*roots.env_model_dir)) {
        log::info(kLog, "[MlService] get_model_dir: using env dir (no models): {}", text(*roots.env_model_dir));
        return *roots.env_model_dir;
    }
    log::info(kLog, "[MlService] get_model_dir: using default user model dir: {}", text(u));
    return u;
}

// Makes sure model_dir has a usable vocabulary. One found only in another of the known places is
// left as it is, a vocab.txt is replaced only when it is a truncated copy of the source, and a
// missing one is copied in. Problems are logged and not returned, so callers must check for the
// vocabulary themselves.
void ensure_clip_vocab(const fs::path& model_dir, const ModelRoots& roots) {
    const fs::path target = model_dir / "vocab.txt";
    const bool have = has_clip_vocab(model_dir);
    if (have && !present(target)) return;
    std::optional<fs::path> source;
    if (auto res = resources_models_dir(roots)) {
        for (const auto& c : {*res / "vocab.txt", *res / "AI-ModelScope" / "chinese-clip-vit-base-patch16" / "vocab_full.txt"})
            if (present(c)) {
                source = c;
                break;
            }
    }
    // No vocabulary ships with this build: the user's own model folder is the other source.
    if (!source && roots.user_model_dir != model_dir) {
        for (const auto& c : vocab_locations(roots.user_model_dir))
            if (present(c)) {
                source = c;
                break;
            }
    }
    if (have) {
        // The source can be the target itself when model_dir is the resources folder; then there
        // is nothing to restore from.
        if (!source || *source == target || !is_truncated_copy(target, *source)) return;
        log::warn(kLog, "[MlService] {} is a truncated copy of {}, copying it again", text(target), text(*source));
    }
    if (!source) {
        log::warn(kLog, "[MlService] CLIP vocab.txt not found in any resources source; tokenizer load will fail");
        return;
    }
    std::error_code ec;
    fs::create_directories(model_dir, ec);
    if (ec) {
        log::warn(kLog, "[MlService] Failed to create vocab dir {}: {}", text(model_dir), ec.message());
        return;
    }
    if (auto n = copy_file_atomic(*source, target))
        log::info(kLog, "[MlService] Copied CLIP vocab from {} to {} ({} bytes)", text(*source), text(target), *n);
    else
        log::warn(kLog, "[MlService] Failed to copy CLIP vocab to {}: {}", text(target), n.error().message);
}

Result<void> ensure_ocr_models(const ModelRoots& roots) {
    const fs::path& u = roots.user_model_dir;
    const auto res = resources_models_dir(roots);
    // A file counts as in place unless it is missing or a cut-short copy of the one in resources.
    // With no counterpart there, its presence is enough.
    const auto in_place = [&](const char* f) {
        return present(u / f) && !(res && present(*res / f) && is_truncated_copy(u / f, *res / f));
    };
    // Tested before the source, so a complete user folder succeeds even where no resources folder
    // exists.
    if (std::all_of(kOcrFiles.begin(), kOcrFiles.end(), in_place)) return {};
    const bool source_ok =
        res && std::all_of(kOcrFiles.begin(), kOcrFiles.end(), [&](const char* f) { return present(*res / f); });
    // All three files must be in resources even if only one is needed. The error codes matter to
    // ocr_model_dir, which logs io failures and passes over not_found in silence.
    if (!source_ok) return fail(ErrorCode::not_found, "OCR models not found in any resources source");
    std::error_code ec;
    if (fs::create_directories(u, ec); ec) return fail(ErrorCode::io, "Failed to create model dir {}: {}", text(u), ec.message());
    for (const char* f : kOcrFiles) {
        // Good files are skipped, so a call after a failure halfway copies only what is still
        // missing or truncated.
        if (in_place(f)) continue;
        if (present(u / f)) log::warn(kLog, "[MlService] {} is a truncated copy, copying it again", text(u / f));
        auto n = copy_file_atomic(*res / f, u / f);
        if (!n) return fail(ErrorCode::io, "Failed to copy OCR model {} to {}: {}", f, text(u / f), n.error().message);
        log::info(kLog, "[MlService] Copied OCR model {} from {} ({} bytes)", f, text(*res / f), *n);
    }
    log::info(kLog, "[MlService] All OCR models copied to {}", text(u));
    return {};
}

// Neither copy step stops start-up: a missing vocabulary, OCR set or model folder only leaves a
// warning in the log.
void init_ml_service(const ModelRoots& roots) {
    ensure_clip_vocab(roots.user_model_dir, roots);
    // A failure (a full disk) is tried again at the next text-recognition run.
    if (auto ocr = ensure_ocr_models(roots); !ocr)
        log::warn(kLog, "[MlService] {}; OCR will be unavailable until a later run can copy them", ocr.error().message);
    const fs::path dir = get_model_dir(roots);
    log::info(kLog, "[MlService] Model dir: {}", text(dir));
    log::info(kLog, "[MlService] DB path: {}", text(platform::photo_db_path()));
    if (!present(dir)) log::warn(kLog, "[MlService] Model directory not found: {}", text(dir));
    log::info(kLog, "[MlService] Service initialized (models not yet loaded)");
}

fs::path ocr_model_dir() {
    // A start-up copy that failed (a full disk) is tried again by each run.
    if (auto copied = ensure_ocr_models(); !copied && copied.error().code == ErrorCode::io)
        log::warn(kLog, "[OcrSearch] {}", copied.error().message);
    // The first folder with a full OCR set wins: the chosen model folder, then the user's, then
    // resources. If none has one, the chosen folder is returned anyway, so the caller always gets
    // a path but not necessarily models.
    const fs::path preferred = get_model_dir();
    if (ocr::ocr_models_present(preferred)) return preferred;
    const auto user = platform::user_model_dir();
    if (ocr::ocr_models_present(user)) return user;
    if (auto res = resources_models_dir(); res && ocr::ocr_models_present(*res)) return *res;
    return preferred;
}

}  // namespace qm::service
