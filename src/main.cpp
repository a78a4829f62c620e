// Process entry: --help and --version answer here; every other mode is chosen by
// the application's mode dispatch before anything else starts.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "build_info.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: quillmere [--serve] [--port N] [--autostart]\n"
    "       quillmere --clip-worker [ARG] | --ocr-worker [ARG]\n"
    "       quillmere --probe-ep [EP] [--model-dir DIR]\n"
    "       quillmere --help | --version\n";

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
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
    std::fputs("quillmere: the application is not available in this build yet\n", stderr);
    return 1;
}
