// ort_runtime: ONNX Runtime, loaded at run time with dlopen (never linked). The library is
// ORT_DYLIB_PATH as start-up staged it (core/runtime_paths), else the staged
// resources/onnxruntime/libonnxruntime.so beside the executable, else the default search.
// The load is bracketed by ml/runtime/ort_load_state for the start-up watchdog. The first successful load commits
// the process's one environment ("default", no global thread pool); it then lasts for the
// life of the process. Include the ONNX Runtime C++ API only through this header: it must see
// ORT_API_MANUAL_INIT in every translation unit.
#pragma once

#ifndef ORT_API_MANUAL_INIT
#define ORT_API_MANUAL_INIT
#endif
#include <onnxruntime_cxx_api.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace qm::ml {

namespace fs = std::filesystem;

// The early load (main process when CLIP runs in process, the worker child, the probe child).
// Worker mode in this process: nothing is loaded. ORT_DYLIB_PATH unset or empty: nothing is
// loaded either (the engine loads on first need). Errors: the load-check texts of
// check_ort_library, or "AI 引擎初始化失败: {}" (an aborted load: kind not_ready).
Result<void> pre_init_ort();

// Loads the library and commits the environment unless already done; what session building
// calls. Thread-safe; a failure can be retried. Errors as pre_init_ort's: a library that fails
// the load checks (their texts), or an aborted load (not_ready, "AI 引擎初始化失败: {}").
Result<void> ensure_ort_runtime();

// The committed environment; only after ensure_ort_runtime() succeeded.
Ort::Env& ort_env();

// The CPU session options the engine and the probe both start from: extended graph
// optimisation, `intra_threads` intra-op threads, no CPU memory arena; `no_spinning` adds the
// engine's entry that keeps idle intra-op threads from spinning. Errors name the failed step.
Result<Ort::SessionOptions> cpu_session_options(unsigned intra_threads, bool no_spinning);

bool ort_preinit_done();   // ORT_PRE_INITIALIZED

// The folder of ORT_DYLIB_PATH when set, else the executable's folder; none when unknown.
std::optional<fs::path> ort_dylib_dir();
std::optional<fs::path> exe_dir();

// The library this process loads (see above); nullopt means the default search by name.
std::optional<fs::path> ort_library_path();

// The checks made before dlopen, with the user's texts: a missing file ("…或其依赖未找到
// （错误 126）…"), one that cannot be read ("…被安全软件拦截（错误 5…"), one that is no
// loadable image for this machine ("…不是有效的…映像（错误 193…"), any other error code.
Result<void> check_ort_library(const fs::path& path);

}  // namespace qm::ml
