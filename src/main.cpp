// Process entry: --help and --version answer here; then the probe and worker switches;
// otherwise the application mode.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/subprocess_modes.hpp"
#include "build_info.hpp"
#include "shell/run_app.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: quillmere [--serve] [--port N] [--autostart]\n"
    "       quillmere --clip-worker [ARG] | --ocr-worker [ARG]\n"
    "       quillmere --probe-ep [EP] [--model-dir DIR]\n"
    "       quillmere --help | --version\n";

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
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
    return qm::shell::run_app(args);
}
