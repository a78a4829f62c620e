/*
 * Brings the ONNX Runtime library into the process, installs its environment once and builds CPU
 * session options. pre_init_ort() is the early route and succeeds without loading in worker mode
 * or when no path is set; ensure_ort_runtime() loads on demand and has fallbacks for the path.
 * Both check a known file first, then call load_and_commit() under g_load_lock, which sets g_env.
 * ort_env() needs that to have happened.
 */
#include "ml/runtime/ort_runtime.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/log/logger.hpp"
#include "ml/runtime/ort_load_state.hpp"
#include "core/runtime_paths.hpp"
#include "ml/runtime/clip_mode.hpp"

namespace qm::ml {
namespace {

constexpr std::string_view kLog = "quillmere_lib::ml::clip_engine";

// Set by a pre_init_ort() that got through its load; a load made by ensure_ort_runtime() leaves it
// false.
std::atomic<bool> g_preinit_done{false};
std::mutex g_load_lock;
Ort::Env* g_env = nullptr;  // never freed: sessions may outlive every static
std::string g_build_info;

// The runtime's own messages join the process's log (its filter and outputs) instead of going
// straight to the error stream: a worker or probe child, which logs nothing, keeps its streams
// for its protocol and its own lines.
void ORT_API_CALL forward_ort_log(void*, OrtLoggingLevel severity, const char* category, const char*,
                                  const char* code_location, const char* message) {
    log::Level level = log::Level::debug;
    // The runtime's severities rise from verbose to fatal, so this takes in fatal too, while info
    // and verbose stay at debug.
    if (severity >= ORT_LOGGING_LEVEL_ERROR) level = log::Level::error;
    else if (severity == ORT_LOGGING_LEVEL_WARNING) level = log::Level::warn;
    log::emit("onnxruntime", level, "[ORT] {} ({} {})", message ? message : "", category ? category : "",
              code_location ? code_location : "");
}

// ORT_DYLIB_PATH as start-up staged it (the inherited variable unless staging chose another).
std::optional<fs::path> dylib_setting() { return core::ort_dylib_path(); }

// Loads the library and commits the environment; g_load_lock held. Returns whether this call
// installed the environment.
Result<bool> load_and_commit(const std::optional<fs::path>& library) {
    // False means the environment was already there, which callers treat as success.
    if (g_env) return false;
    // A bare name without a slash makes dlopen search the system's library paths.
    const std::string name = library ? library->string() : std::string("libonnxruntime.so");
    // RTLD_NODELETE: nothing ever unloads the runtime under a live session.
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        // dlerror() clears its text when read and may return null, so it is called once and
        // tested.
        const char* why = dlerror();
        return fail("{}", why ? why : "dlopen failed");
    }
    using GetApiBase = const OrtApiBase* (*)();
    auto get_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
    if (!get_base) return fail("OrtGetApiBase not found in {}", name);
    const OrtApiBase* base = get_base();
    // GetApi answers null when the library is older than the headers this code was built with; the
    // error then names the version found.
    const OrtApi* api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
    if (!api) {
        return fail("the runtime ({}) does not offer API version {}", base ? base->GetVersionString() : "?",
                    ORT_API_VERSION);
    }
    // The Ort:: wrappers call through this table, so it must be set before the environment is
    // created.
    Ort::InitApi(api);
    try {
        // If the constructor throws, g_env stays null and a later call can try again.
        g_env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "default", forward_ort_log, nullptr);
        g_build_info = Ort::GetBuildInfoString();
    } catch (const Ort::Exception& e) {
        return fail("{}", e.what());
    }
    return true;
}

}  // namespace

std::optional<fs::path> exe_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

std::optional<fs::path> ort_dylib_dir() {
    // A setting that is a bare file name has no parent folder and falls through to the
    // executable's folder.
    if (auto p = dylib_setting(); p && p->has_parent_path()) return p->parent_path();
    return exe_dir();
}

std::optional<fs::path> ort_library_path() {
    // The setting is returned without testing that it exists, so a wrong path surfaces as an error
    // in check_ort_library() instead of being silently replaced by the staged copy.
    if (auto p = dylib_setting()) return p;
    if (auto dir = exe_dir()) {
        const fs::path staged = *dir / "resources" / "onnxruntime" / "libonnxruntime.so";
        std::error_code ec;
        if (fs::exists(staged, ec)) return staged;
    }
    return std::nullopt;
}

// Reads just the ELF header, so common failures get a user's text before dlopen runs. Missing
// dependencies are not seen here; they surface from dlopen.
Result<void> check_ort_library(const fs::path& path) {
    const std::string shown = path.string();
    const int fd = ::open(shown.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, before later calls can overwrite errno.
        const int e = errno;
        if (e == ENOENT || e == ENOTDIR) {
            return fail("onnxruntime.dll 或其依赖未找到（错误 126）。请确认 DLL 与 DirectML.dll 位于同一目录: {}", shown);
        }
        if (e == EACCES || e == EPERM) {
            return fail("onnxruntime.dll 加载被安全软件拦截（错误 5：拒绝访问）。请将本应用与 onnxruntime.dll "
                        "加入杀毒软件白名单后重启应用；AI 搜索功能在拦截解除前不可用，照片浏览不受影响。路径: {}",
                        shown);
        }
        return fail("onnxruntime.dll 加载失败（错误码 {}）: {}", e, shown);
    }
    Elf64_Ehdr header{};
    const ssize_t got = ::read(fd, &header, sizeof header);
    // Taken before close(), which may change errno.
    const int read_errno = errno;
    ::close(fd);
    if (got < 0) {
        // Linux lets a directory be opened read-only, so a folder given as the path is first
        // noticed by the read.
        if (read_errno == EISDIR) {
            return fail("onnxruntime.dll 不是有效的 Windows 可加载映像（错误 193，可能与系统架构不匹配）: {}", shown);
        }
        return fail("onnxruntime.dll 加载失败（错误码 {}）: {}", read_errno, shown);
    }
    // An empty file or one shorter than the 64-byte header gives a short read and counts as no ELF
    // file.
    const bool elf = got == static_cast<ssize_t>(sizeof header) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0;
    // Refuses 32-bit files, other processors and plain object files, which dlopen could not load
    // into this process.
    if (!elf || header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_machine != EM_X86_64 || header.e_type != ET_DYN) {
        return fail("onnxruntime.dll 不是有效的 Windows 可加载映像（错误 193，可能与系统架构不匹配）: {}", shown);
    }
    return {};
}

Result<void> pre_init_ort() {
    if (clip_worker_mode()) {
        log::info(kLog, "[ClipEngine] pre_init_ort: worker mode, main process skips ORT entirely");
        return {};
    }
    // A shortcut without the lock. Two callers that both pass it are sorted out by the g_env test
    // in load_and_commit(): the second gets false and still ends in success.
    if (g_preinit_done.load()) return {};
    const auto path = dylib_setting();
    // No setting is not an error: ensure_ort_runtime() can still find a library later.
    if (!path) {
        log::info(kLog, "[ClipEngine] pre_init_ort: ORT_DYLIB_PATH not set, skipping");
        return {};
    }
    log::info(kLog, "[ClipEngine] pre_init: library folder: {}", path->parent_path().string());
    if (auto ok = check_ort_library(*path); !ok) {
        log::error(kLog, "[ClipEngine] pre_init: DLL probe failed: {}", ok.error().message);
        return ok;
    }
    log::info(kLog, "[ClipEngine] pre_init: loading ORT DLL...");
    std::lock_guard lock(g_load_lock);
    ml::begin_ort_load();
    auto installed = load_and_commit(*path);
    // Called before the result is tested, so a failed load does not stay pending.
    ml::end_ort_load();
    if (!installed) {
        log::error(kLog, "[ClipEngine] pre_init: ORT initialisation aborted: {}", installed.error().message);
        return fail(ErrorCode::not_ready, "AI 引擎初始化失败: {}", installed.error().message);
    }
    log::info(kLog, "[ClipEngine] pre_init: commit returned {}", *installed);
    log::info(kLog, "[ClipEngine] pre_init: ORT API ready, build: {}", g_build_info);
    g_preinit_done.store(true);
    log::info(kLog, "[ClipEngine] pre_init: DLL loaded, ORT API ready");
    return {};
}

Result<void> ensure_ort_runtime() {
    // Held over the whole load, so concurrent callers wait for the one under way and then return
    // at the g_env test.
    std::lock_guard lock(g_load_lock);
    if (g_env) return {};
    const auto library = ort_library_path();
    // Without a path there is no file to check, and load_and_commit() searches by name.
    if (library) {
        if (auto ok = check_ort_library(*library); !ok) return ok;
    }
    ml::begin_ort_load();
    auto installed = load_and_commit(library);
    ml::end_ort_load();
    if (!installed) {
        log::error(kLog, "[ClipEngine] ORT initialisation aborted: {}", installed.error().message);
        return fail(ErrorCode::not_ready, "AI 引擎初始化失败: {}", installed.error().message);
    }
    log::info(kLog, "[ClipEngine] ORT API initialized, build: {}", g_build_info);
    return {};
}

Ort::Env& ort_env() {
    assert(g_env && "ensure_ort_runtime() must succeed first");
    return *g_env;
}

bool ort_preinit_done() { return g_preinit_done.load(); }

// Needs a loaded runtime, as the Ort:: calls go through its table. Each setting has its own try
// block so that the error's prefix tells which one was refused.
Result<Ort::SessionOptions> cpu_session_options(unsigned intra_threads, bool no_spinning) {
    // Starts as an empty handle, so the constructor that can throw runs inside the try block.
    Ort::SessionOptions options{nullptr};
    try {
        options = Ort::SessionOptions();
    } catch (const Ort::Exception& e) {
        return fail("builder: {}", e.what());
    }
    try {
        options.SetGraphOptimizationLevel(ORT_ENABLE_EXTENDED);
    } catch (const Ort::Exception& e) {
        return fail("opt: {}", e.what());
    }
    try {
        options.SetIntraOpNumThreads(static_cast<int>(intra_threads));
    } catch (const Ort::Exception& e) {
        return fail("threads: {}", e.what());
    }
    if (no_spinning) {
        try {
            // With spinning off, idle worker threads sleep instead of busy-waiting, which saves
            // processor time at the price of a slower wake-up.
            options.AddConfigEntry("session.intra_op.allow_spinning", "0");
        } catch (const Ort::Exception& e) {
            return fail("spinning: {}", e.what());
        }
    }
    try {
        // Without the arena, freed tensor memory goes back to the allocator instead of staying
        // pooled for the session's life.
        options.DisableCpuMemArena();
    } catch (const Ort::Exception& e) {
        return fail("CPU EP: {}", e.what());
    }
    return options;
}

}  // namespace qm::ml
