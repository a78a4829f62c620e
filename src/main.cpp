// Process entry: the probe and worker switches first; then --help and --version; otherwise the
// application mode: the data-parallel pool, the asynchronous runtime, then the shell.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/subprocess_modes.hpp"
#include "build_info.hpp"
#include "core/env_switches.hpp"
#include "core/process_env.hpp"
#include "core/runtime.hpp"
#include "shell/run_app.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: quillmere [--serve] [--port N] [--autostart]\n"
    "       quillmere --clip-worker [ARG] | --ocr-worker [ARG]\n"
    "       quillmere --probe-ep [EP] [--model-dir DIR]\n"
    "       quillmere --help | --version\n";

}  // namespace

int main(int argc, char** argv) {
    // Arguments are compared byte for byte; whatever their encoding, they pass through unchanged.
    std::vector<std::string> args(argv, argv + argc);
    // Before any thread exists: the environment is set and read once, here.
    qm::core::prepare_process_environment();
    qm::core::load_env_switches();

    if (auto code = qm::app::run_subprocess_mode(args)) return *code;
    for (const auto& a : args) {
        if (a == "--help") {
            std::fputs(kUsage.data(), stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("quillmere %s\n", qm::build_info::version);
            return 0;
        }
    }

    (void)qm::core::parallel_arena();
    if (auto rt = qm::core::start_process_runtime(); !rt) {
        std::fprintf(stderr, "[Startup] 创建异步运行时失败: %s\n", rt.error().message.c_str());
        return 101;
    }
    return qm::shell::run_app(args);
}
