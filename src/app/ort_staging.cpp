/*
 * Locates the ONNX Runtime library and a bundled CLIP model at start-up and records both in the
 * process-wide runtime paths. find_staging_folders supplies the folders that the other two
 * functions search, in a fixed order where the first match wins. Failures are logged and not
 * returned, so start-up goes on without the library or the model. The paths have to be set before
 * inference first loads the library.
 */
#include "app/ort_staging.hpp"

#include <unistd.h>

#include <array>
#include <system_error>

#include "core/log/logger.hpp"
#include "core/runtime_paths.hpp"

namespace qm::app {
namespace {

constexpr std::string_view kLog = "quillmere_lib::app::ort_staging";
constexpr const char* kRuntime = "libonnxruntime.so";
constexpr std::array<const char*, 2> kCopies = {"libonnxruntime.so", "libonnxruntime_providers_shared.so"};
constexpr const char* kClipImageModel = "image_encoder_dml.onnx";

// Looks at the entry itself without following a link, so a dangling symlink counts as present. A
// failed lookup counts as absent.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// Falls back to the path as given when it cannot be resolved, so the caller still has a usable
// folder.
fs::path canonical_or_given(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    return ec ? p : c;
}

std::string optional_text(const std::optional<fs::path>& p) { return p ? "Some(" + quoted(*p) + ")" : "None"; }

}  // namespace

std::string quoted(const fs::path& p) {
    std::string out = "\"";
    for (char c : p.string()) {
        // Both characters that would make the quoted form ambiguous get a backslash: a"b is
        // written as "a\"b".
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

StagingFolders find_staging_folders(const fs::path& data_dir) {
    StagingFolders f;
    f.data_dir = data_dir;
    std::error_code ec;
    // If the link cannot be read, both optional folders stay empty and the search is left with the
    // data folder alone.
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) {
        f.exe_dir = canonical_or_given(exe.parent_path());
        // The build and the install keep resources/ beside the executable.
        f.resource_dir = f.exe_dir;
    }
    log::info(kLog, "[Startup] Resource dir: {}", optional_text(f.resource_dir));
    log::info(kLog, "[Startup] Exe dir: {}", optional_text(f.exe_dir));
    return f;
}

void stage_onnx_runtime(const StagingFolders& folders) {
    std::vector<fs::path> candidates;
    if (folders.resource_dir) {
        candidates.push_back(*folders.resource_dir / "resources" / "onnxruntime" / kRuntime);
        candidates.push_back(*folders.resource_dir / "onnxruntime" / kRuntime);
    }
    if (folders.exe_dir) candidates.push_back(*folders.exe_dir / kRuntime);
    // The data folder comes last, so a copy kept from an earlier start is used only when no
    // library lies beside the executable or in the resources.
    candidates.push_back(folders.data_dir / kRuntime);

    std::optional<fs::path> chosen;
    for (const auto& c : candidates) {
        if (entry_exists(c)) {
            chosen = c;
            break;
        }
    }
    if (!chosen) {
        log::warn(kLog, "[ORT] {} not found, inference may fail", kRuntime);
        return;
    }
    // The loader path is set before any copying, so a failed copy does not affect this run.
    core::set_ort_dylib_path(*chosen);
    if (chosen->has_parent_path()) core::prepend_library_search_dir(chosen->parent_path());
    log::info(kLog, "[ORT] ORT_DYLIB_PATH set to: {}", quoted(*chosen));

    if (!chosen->has_parent_path()) return;
    for (const char* name : kCopies) {
        const fs::path source = chosen->parent_path() / name;
        const fs::path dest = folders.data_dir / name;
        // Skips a library that is missing at the source and leaves an existing copy untouched.
        // When the chosen library is the one in the data folder, source and destination are the
        // same file and nothing is copied.
        if (!entry_exists(source) || entry_exists(dest)) continue;
        std::error_code ec;
        fs::create_directories(dest.parent_path(), ec);
        // Copy beside the destination, then rename: a cut-off copy never poses as the library.
        const fs::path tmp = dest.string() + ".tmp";
        fs::copy_file(source, tmp, fs::copy_options::overwrite_existing, ec);
        if (!ec) fs::rename(tmp, dest, ec);
        if (ec) {
            // A separate error code, because the clean-up would otherwise overwrite the reason
            // logged on the next line.
            std::error_code ignored;
            fs::remove(tmp, ignored);
            log::warn(kLog, "[ORT] Failed to copy {} to user dir: {}", name, ec.message());
        } else {
            log::info(kLog, "[ORT] Copied {} to {}", name, quoted(dest));
        }
    }
}

void resolve_resource_model_dir(const std::optional<fs::path>& resource_dir) {
    if (resource_dir) {
        for (const auto& c : {*resource_dir / "resources" / "models", *resource_dir / "models"}) {
            const bool there = entry_exists(c);
            log::info(kLog, "[Startup] Checking model path: {}, exists={}", quoted(c), there);
            // The folder alone is not enough: one without the CLIP image model is passed over and
            // the next candidate is tried.
            if (there && entry_exists(c / kClipImageModel)) {
                core::set_resource_model_dir(c);
                log::info(kLog, "[Startup] Models resolved (has CLIP): {}", quoted(c));
                return;
            }
        }
    }
    log::info(kLog, "[Startup] No CLIP model in resources, will use user data dir");
}

}  // namespace qm::app
