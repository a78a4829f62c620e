/*
 * Decides from the command line whether this process is a short-lived child or the ordinary
 * application, and turns a child's result into an exit code. run_subprocess_mode asks choose_mode
 * for the role, silences the log for a child, then hands over to run_probe_mode or run_worker.
 * Subsystems are reached through the function table passed in, and failures come back as Result
 * values that end here as one error line and a non-zero code. An ordinary start yields no code, so
 * the caller carries on.
 */
#include "app/subprocess_modes.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/log/logger.hpp"
#include "core/shared_state.hpp"
#include "ml/worker/clip_worker.hpp"
#include "ml/engine/ep_probe.hpp"
#include "ml/runtime/ort_runtime.hpp"
#include "ocr/ocr_worker.hpp"
#include "platform/data_dirs.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;

// Compares whole elements, so "--probe-ep=cpu" does not match "--probe-ep". With duplicates the
// first position is returned.
std::optional<std::size_t> find_switch(const std::vector<std::string>& args, std::string_view sw) {
    const auto it = std::find(args.begin(), args.end(), sw);
    if (it == args.end()) return std::nullopt;
    return static_cast<std::size_t>(it - args.begin());
}

std::string after(const std::vector<std::string>& args, std::size_t i) {
    return i + 1 < args.size() ? args[i + 1] : std::string();
}

// The error_code overload keeps a failed lookup from throwing out of the probe, which reports
// through exit codes.
bool path_entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Writes by length because a string_view need not end in a null byte, and flushes so the line is
// out even if the process ends right after.
void write_stderr_default(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// write_stderr is called unchecked on failure, so the table must have it set.
int run_worker(const std::function<Result<void>(std::string_view)>& entry, std::string_view arg, std::string_view tag,
               const SubprocessEntries& entries) {
    // An empty entry becomes an ordinary error: one tagged line and exit code 1, not a
    // bad_function_call exception.
    auto r = entry ? entry(arg) : fail("not available in this build");
    if (r) return 0;
    entries.write_stderr(fmt::format("[{}] {}\n", tag, r.error().message));
    return 1;
}

}  // namespace

// The lambdas run nothing until called, so building this table loads no runtime and starts no
// worker.
SubprocessEntries default_subprocess_entries() {
    SubprocessEntries e;
    e.pre_init_ort = [] { return ml::pre_init_ort(); };
    e.run_ep_probe = [](std::string_view ep, const fs::path& dir) { return ml::run_ep_probe(ep, dir); };
    e.run_ocr_worker = [](std::string_view model_dir) { return ocr::run_ocr_worker(model_dir); };
    e.run_clip_worker = [](std::string_view model_dir) { return ml::run_clip_worker(model_dir); };
    e.user_model_dir = [] { return platform::user_model_dir(); };
    e.write_stderr = write_stderr_default;
    e.discard_log_messages = [] { log::discard_all_messages(); };
    return e;
}

ModeChoice choose_mode(const std::vector<std::string>& args) {
    ModeChoice c;
    // The order of these branches sets the priority, not the order of the arguments: "app
    // --clip-worker m --probe-ep cpu" gives a probe with arg "cpu".
    if (auto i = find_switch(args, "--probe-ep")) {
        c.kind = ModeChoice::Kind::probe;
        c.arg = after(args, *i);
        // A trailing --model-dir leaves model_dir unset, whereas a trailing mode switch gives an
        // empty arg.
        if (auto m = find_switch(args, "--model-dir"); m && *m + 1 < args.size()) c.model_dir = args[*m + 1];
    } else if (auto i = find_switch(args, "--ocr-worker")) {
        c.kind = ModeChoice::Kind::ocr_worker;
        c.arg = after(args, *i);
    } else if (auto i = find_switch(args, "--clip-worker")) {
        c.kind = ModeChoice::Kind::clip_worker;
        c.arg = after(args, *i);
    }
    return c;
}

std::string debug_optional(const std::optional<std::string>& value) {
    if (!value) return "None";
    std::string out = "Some(\"";
    // Unsigned, so that bytes from 0x80 up do not turn negative and pass the control character
    // test below; UTF-8 text is copied through unchanged.
    for (const unsigned char ch : *value) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (ch < 0x20 || ch == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", ch);
                } else {
                    out += static_cast<char>(ch);
                }
        }
    }
    out += "\")";
    return out;
}

int run_probe_mode(std::string_view ep, const std::optional<std::string>& model_dir, const SubprocessEntries& entries) {
    // Set before the runtime is loaded, so whatever runs from here on already sees the flag.
    core::clip_child_process().store(true);
    const auto& say = entries.write_stderr;
    say(fmt::format("[Probe] Starting: ep={}, model_dir={}\n", ep, debug_optional(model_dir)));

    if (auto r = entries.pre_init_ort(); !r) {
        say(fmt::format("[Probe] ORT pre_init failed: {}\n", r.error().message));
        return 1;
    }

    fs::path dir;
    // A given folder that does not exist is no error in itself: the user's model folder is tried
    // instead, and the probe fails with 1 just when that is missing too.
    if (model_dir && path_entry_exists(*model_dir)) {
        dir = *model_dir;
    } else {
        dir = entries.user_model_dir();
        if (!path_entry_exists(dir)) {
            say(fmt::format("[Probe] Model dir not found: {}\n", dir.string()));
            return 1;
        }
    }

    auto r = entries.run_ep_probe(ep, dir);
    if (r) {
        say(fmt::format("[Probe] EP '{}' OK\n", ep));
        return 0;
    }
    say(fmt::format("[Probe] EP '{}' FAILED: {}\n", ep, r.error().message));
    // A lost device gets its own code so that the parent can tell a passing fault from a provider
    // that does not work; other errors fall through to 1.
    if (r.error().code == ErrorCode::device_lost) {
        say(fmt::format("[Probe] EP '{}' failure is transient (device-hung/TDR), exit=2 (no blacklist)\n", ep));
        return 2;
    }
    return 1;
}

std::optional<int> run_subprocess_mode(const std::vector<std::string>& args, const SubprocessEntries& entries) {
    const ModeChoice c = choose_mode(args);
    // Must come before the dispatch, since the code started there may log. Application mode keeps
    // its log, and a table without this entry skips the step.
    if (c.kind != ModeChoice::Kind::application && entries.discard_log_messages) entries.discard_log_messages();
    switch (c.kind) {
        case ModeChoice::Kind::probe: return run_probe_mode(c.arg, c.model_dir, entries);
        case ModeChoice::Kind::ocr_worker: return run_worker(entries.run_ocr_worker, c.arg, "OcrWorker", entries);
        case ModeChoice::Kind::clip_worker: return run_worker(entries.run_clip_worker, c.arg, "ClipWorker", entries);
        case ModeChoice::Kind::application: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace qm::app
