// subprocess_modes: the probe and worker switches, checked before anything else starts
// (no logging, no settings, no window). The first of --probe-ep, --ocr-worker, --clip-worker
// found anywhere on the command line, in that order, wins; its value is the next argument.
// A child's standard output carries its protocol only and its error stream its own
// diagnostic lines: log messages of the code it runs go nowhere.
//
// The probe and the workers reach their subsystems through SubprocessEntries, so tests can
// pass fakes. default_subprocess_entries() binds what this build has: the probe runs the CLIP
// engine's pre_init_ort and run_ep_probe (a device_lost error is a transient verdict), the CLIP worker runs
// ml::run_clip_worker and the text-recognition worker ocr::run_ocr_worker.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace qm::app {

struct SubprocessEntries {
    std::function<Result<void>()> pre_init_ort;  // loads ONNX Runtime and commits its environment
    std::function<Result<void>(std::string_view ep, const std::filesystem::path& model_dir)> run_ep_probe;
    // Serve on stdin/stdout until the input ends; the real entries always return success.
    std::function<Result<void>(std::string_view arg)> run_ocr_worker;
    std::function<Result<void>(std::string_view arg)> run_clip_worker;
    std::function<std::filesystem::path()> user_model_dir;
    std::function<void(std::string_view text)> write_stderr;
    // A child sets up no logging: called before the probe or a worker starts; the default
    // discards every log message.
    std::function<void()> discard_log_messages;
};

SubprocessEntries default_subprocess_entries();

struct ModeChoice {
    enum class Kind { probe, ocr_worker, clip_worker, application };
    Kind kind = Kind::application;
    std::string arg;                       // provider name or worker argument ("" when last)
    std::optional<std::string> model_dir;  // probe only: the element after the first --model-dir
};

// args[0] is the program path; it takes part in the scan like any element.
ModeChoice choose_mode(const std::vector<std::string>& args);

// The probe verdict: 0 the provider works, 1 failed cleanly, 2 transient GPU fault.
// Writes only to the error stream.
int run_probe_mode(std::string_view ep, const std::optional<std::string>& model_dir, const SubprocessEntries& entries);

// Runs the probe or a worker when the command line asks for one and returns the process's exit
// code; nullopt means application mode.
std::optional<int> run_subprocess_mode(const std::vector<std::string>& args,
                                       const SubprocessEntries& entries = default_subprocess_entries());

// Rust-style debug form of an optional text: None, or Some("…") with quotes and escapes.
std::string debug_optional(const std::optional<std::string>& value);

}  // namespace qm::app
