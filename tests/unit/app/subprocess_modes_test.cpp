/*
 * Tests how the program turns its command line into a child mode, and what each mode then does.
 * choose_mode picks the mode and its values; run_subprocess_mode acts on that choice through a set
 * of replaceable entries, and run_probe_mode can be called directly with the same set. The fakes
 * stand in for the runtime, the workers and stderr, so exit codes and output can be compared
 * exactly. The last test uses the real default entries and replaces only what would touch the
 * user's folder, stderr or the log.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/subprocess_modes.hpp"
#include "core/shared_state.hpp"

namespace fs = std::filesystem;
using qm::app::ModeChoice;
using Kind = qm::app::ModeChoice::Kind;

namespace {

// Fakes that record what the probe asked of them.
struct Fakes {
    // The first three fields are set by a test before the call and handed back by the entries; the
    // others are filled in by the entries and read afterwards. Both results start as success.
    qm::Result<void> pre_init = {};
    qm::Result<void> probe = {};
    fs::path user_models;
    std::string err;
    std::string probed_ep;
    fs::path probed_dir;
    std::string worker_arg;
    std::string worker;

    // The entries hold a pointer to this object, so it has to outlive them and stay where it is.
    // No log hook is set here; the test that counts its calls adds one.
    qm::app::SubprocessEntries entries() {
        qm::app::SubprocessEntries e;
        e.pre_init_ort = [this] { return pre_init; };
        e.run_ep_probe = [this](std::string_view ep, const fs::path& dir) {
            // Kept as an owned string, since the view need not stay valid after the call.
            probed_ep = ep;
            probed_dir = dir;
            return probe;
        };
        e.run_ocr_worker = [this](std::string_view arg) -> qm::Result<void> {
            worker = "ocr";
            worker_arg = arg;
            return {};
        };
        e.run_clip_worker = [this](std::string_view arg) -> qm::Result<void> {
            worker = "clip";
            worker_arg = arg;
            return {};
        };
        e.user_model_dir = [this] { return user_models; };
        // Appends, so the comparison covers the order of the lines as well as their text.
        e.write_stderr = [this](std::string_view t) { err += t; };
        return e;
    }
};

// A folder with an existing models folder in it, removed at the end of the scope. The name depends
// on the process id alone, so two objects alive in one process would share a folder and the first
// to go would delete it for both.
struct TempDir {
    fs::path path = fs::temp_directory_path() / ("qm_probe_" + std::to_string(::getpid()));
    TempDir() { fs::create_directories(path / "models"); }
    ~TempDir() { fs::remove_all(path); }
};

}  // namespace

// The order is by switch and not by position: probe, then OCR worker, then CLIP worker. The value
// is whatever element follows the switch, even another switch. In "--probe-ep --model-dir /m" the
// middle element is therefore read twice, as the provider name and as the switch that gives "/m".
TEST(ModeDispatch, SwitchesInFixedOrderWithTheirValues) {
    struct Case {
        std::vector<std::string> args;
        Kind kind;
        std::string arg;
        // Filled for a probe only: with "--model-dir" alone the mode is the application and the
        // folder is dropped.
        std::optional<std::string> model_dir;
        const char* why;
    };
    const Case cases[] = {
        {{"quillmere"}, Kind::application, "", std::nullopt, "no switch"},
        {{"quillmere", "--probe-ep"}, Kind::probe, "", std::nullopt, "probe as the last argument"},
        {{"quillmere", "--probe-ep", "directml", "--model-dir"}, Kind::probe, "directml", std::nullopt,
         "--model-dir with nothing after it"},
        {{"quillmere", "--model-dir", "/m", "--probe-ep", "directml"}, Kind::probe, "directml", "/m",
         "--model-dir before the switch"},
        {{"quillmere", "--probe-ep", "--model-dir", "/m"}, Kind::probe, "--model-dir", "/m",
         "the provider name is whatever follows"},
        {{"quillmere", "--probe-ep", "cpu", "--model-dir", "/a", "--model-dir", "/b"}, Kind::probe, "cpu", "/a",
         "the first --model-dir"},
        {{"quillmere", "--ocr-worker", "--clip-worker"}, Kind::ocr_worker, "--clip-worker", std::nullopt,
         "ocr wins and takes the next element"},
        {{"quillmere", "--clip-worker", "x", "--ocr-worker"}, Kind::ocr_worker, "", std::nullopt,
         "ocr wins wherever it stands"},
        {{"quillmere", "--probe-ep", "directml", "--clip-worker"}, Kind::probe, "directml", std::nullopt,
         "the probe wins over workers"},
        {{"quillmere", "--clip-worker"}, Kind::clip_worker, "", std::nullopt, "clip worker, no value"},
        {{"quillmere", "--clip-worker", "arg"}, Kind::clip_worker, "arg", std::nullopt, "clip worker value"},
        {{"quillmere", "--model-dir", "/m"}, Kind::application, "", std::nullopt, "--model-dir alone does nothing"},
        {{"quillmere", "--Probe-EP", "cpu"}, Kind::application, "", std::nullopt, "case-sensitive"},
        {{"quillmere", "--probe-ep=cpu"}, Kind::application, "", std::nullopt, "no attached values"},
        {{"--probe-ep"}, Kind::probe, "", std::nullopt, "the program path takes part in the scan"},
    };
    for (const auto& c : cases) {
        const ModeChoice m = qm::app::choose_mode(c.args);
        EXPECT_EQ(m.kind, c.kind) << c.why;
        EXPECT_EQ(m.arg, c.arg) << c.why;
        EXPECT_EQ(m.model_dir, c.model_dir) << c.why;
    }
}

// Exit code 0 means the provider works, 1 that it failed, and 2 that the fault may pass, so the
// provider must not be ruled out for good. The parent can tell 1 from 2 by the code alone, without
// reading the text.
TEST(ProbeMode, VerdictsAndTheirLines) {
    TempDir tmp;
    const fs::path given = tmp.path / "models";
    struct Case {
        std::optional<std::string> model_dir;
        bool user_dir_exists;
        qm::Result<void> pre_init, probe;
        int code;
        std::vector<std::string> lines;  // after the Starting line
        const char* why;
    };
    // The kind defaults to an ordinary io error. Two cases carry the same DXGI text but a
    // different kind, and end in 2 and 1.
    const auto err = [](const char* t, qm::ErrorCode kind = qm::ErrorCode::io) {
        return qm::Result<void>(std::unexpected(qm::Error{kind, t}));
    };
    // Not created by TempDir, so each case decides whether the user's folder exists.
    const std::string user = (tmp.path / "user-models").string();
    const Case cases[] = {
        {std::nullopt, true, err("no libonnxruntime"), {}, 1,
         {"[Probe] ORT pre_init failed: no libonnxruntime"}, "ONNX Runtime does not load"},
        {std::nullopt, false, {}, {}, 1, {"[Probe] Model dir not found: " + user}, "no user model folder"},
        {given.string(), false, {}, {}, 0, {"[Probe] EP 'directml' OK"}, "the given folder exists"},
        {"/nonexistent/x", true, {}, {}, 0, {"[Probe] EP 'directml' OK"}, "a missing folder: the user's"},
        {"/nonexistent/x", false, {}, {}, 1, {"[Probe] Model dir not found: " + user}, "neither exists"},
        {std::nullopt, true, {}, err("Unknown EP: directml"), 1,
         {"[Probe] EP 'directml' FAILED: Unknown EP: directml"}, "the provider fails"},
        {std::nullopt, true, {}, err("DXGI_ERROR_DEVICE_HUNG", qm::ErrorCode::device_lost), 2,
         {"[Probe] EP 'directml' FAILED: DXGI_ERROR_DEVICE_HUNG",
          "[Probe] EP 'directml' failure is transient (device-hung/TDR), exit=2 (no blacklist)"},
         "a transient GPU fault"},
        {std::nullopt, true, {}, err("DXGI_ERROR_DEVICE_HUNG in the text only"), 1,
         {"[Probe] EP 'directml' FAILED: DXGI_ERROR_DEVICE_HUNG in the text only"},
         "the kind decides, never the text"},
    };
    for (const auto& c : cases) {
        // An earlier case may have created the folder, so it is removed before this case sets its
        // own state.
        fs::remove_all(user);
        if (c.user_dir_exists) fs::create_directories(user);
        Fakes f;
        f.pre_init = c.pre_init;
        f.probe = c.probe;
        f.user_models = user;
        // The flag belongs to the process and would still be set from the case before. Clearing it
        // here proves that this run sets it, also when the run fails early.
        qm::core::clip_child_process() = false;
        EXPECT_EQ(qm::app::run_probe_mode("directml", c.model_dir, f.entries()), c.code) << c.why;
        EXPECT_TRUE(qm::core::clip_child_process().load()) << c.why;
        // The first line shows the folder as it was given, not the one finally used:
        // "/nonexistent/x" appears here even when the probe goes on with the user's folder.
        std::string expected = "[Probe] Starting: ep=directml, model_dir=" + qm::app::debug_optional(c.model_dir) + "\n";
        for (const auto& l : c.lines) expected += l + "\n";
        EXPECT_EQ(f.err, expected) << c.why;
        // Checked on success only, because a run that fails before the probe leaves these fields
        // empty.
        if (c.code == 0) {
            EXPECT_EQ(f.probed_ep, "directml");
            // The given folder is used if it exists, and otherwise the user's.
            EXPECT_EQ(f.probed_dir, c.model_dir && fs::exists(*c.model_dir) ? fs::path(*c.model_dir) : fs::path(user));
        }
    }
}

// Quotes, backslashes and line breaks are escaped, so a folder name cannot break the single log
// line. The third input has one of each: a"b\c and a line break come out as a\"b\\c\n between the
// outer quotes.
TEST(ProbeMode, DebugFormOfTheFolder) {
    EXPECT_EQ(qm::app::debug_optional(std::nullopt), "None");
    EXPECT_EQ(qm::app::debug_optional("/home/a/models"), "Some(\"/home/a/models\")");
    EXPECT_EQ(qm::app::debug_optional("a\"b\\c\n"), "Some(\"a\\\"b\\\\c\\n\")");
    EXPECT_EQ(qm::app::debug_optional(""), "Some(\"\")");
}

// One set of fakes serves all three calls, so each check has to follow its own call before the
// next one overwrites the worker fields.
TEST(WorkerModes, WorkersGetTheirArgumentAndExitZero) {
    Fakes f;
    EXPECT_EQ(qm::app::run_subprocess_mode({"q", "--ocr-worker", "--clip-worker"}, f.entries()), 0);
    EXPECT_EQ(f.worker, "ocr");
    EXPECT_EQ(f.worker_arg, "--clip-worker");
    EXPECT_EQ(qm::app::run_subprocess_mode({"q", "--clip-worker", "7"}, f.entries()), 0);
    EXPECT_EQ(f.worker, "clip");
    EXPECT_EQ(f.worker_arg, "7");
    // No value means that no child mode was asked for and the caller goes on as the application.
    // An unknown switch such as this one is not an error here.
    EXPECT_EQ(qm::app::run_subprocess_mode({"q", "--serve"}, f.entries()), std::nullopt);
    EXPECT_EQ(f.err, "");
}

// A child has to drop its log output before any of its work starts, and the application must keep
// its own.
TEST(SubprocessModes, EveryChildStopsLoggingBeforeItsEntryRuns) {
    struct Case {
        std::vector<std::string> args;
        bool child;
    } cases[] = {
        {{"q", "--probe-ep", "cpu"}, true},
        {{"q", "--ocr-worker"}, true},
        {{"q", "--clip-worker", "/m"}, true},
        {{"q", "--serve"}, false},
    };
    for (const auto& c : cases) {
        Fakes f;
        auto e = f.entries();
        int discarded = 0;
        bool discarded_first = false;
        e.discard_log_messages = [&] { ++discarded; };
        // Called from inside an entry, it notes whether the discard has happened exactly once by
        // then. A discard after the entry would leave the count at 0 and the flag false.
        const auto entered = [&] { discarded_first = discarded == 1; };
        // For the probe, loading the runtime is the entry to watch. The exit code is dropped
        // below, since the user's model folder is not set and only the order matters here.
        e.pre_init_ort = [&]() -> qm::Result<void> { entered(); return {}; };
        e.run_ocr_worker = [&](std::string_view) -> qm::Result<void> { entered(); return {}; };
        e.run_clip_worker = [&](std::string_view) -> qm::Result<void> { entered(); return {}; };
        (void)qm::app::run_subprocess_mode(c.args, e);
        EXPECT_EQ(discarded, c.child ? 1 : 0) << c.args[1];
        // No entry runs for "--serve", so the flag keeps its initial false there.
        EXPECT_EQ(discarded_first, c.child) << c.args[1];
    }
}

TEST(WorkerModes, ThisBuildsDefaultsSayWhatIsMissingAndFail) {
    auto e = qm::app::default_subprocess_entries();
    std::string err;
    // Collects the text in place of the real stderr. The check below searches in it, because the
    // probe writes its Starting line first.
    e.write_stderr = [&](std::string_view t) { err += t; };
    e.user_model_dir = [] { return std::filesystem::path("/nonexistent/quillmere-models"); };
    // An empty hook is allowed and is skipped.
    e.discard_log_messages = {};  // the rest of this test process keeps its log (the binary's cases check the default)
    EXPECT_EQ(qm::app::run_subprocess_mode({"q", "--probe-ep", "cpu"}, e), 1);
    // The probe's runtime is real: it loads ONNX Runtime, then finds no model folder.
    EXPECT_NE(err.find("[Probe] Model dir not found: /nonexistent/quillmere-models\n"), std::string::npos);
}
