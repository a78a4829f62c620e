#include "app/subprocess_modes.hpp"

#include <algorithm>
#include <cstdio>

namespace qm::app {

std::optional<int> run_subprocess_mode(const std::vector<std::string>& args) {
    for (const char* sw : {"--probe-ep", "--ocr-worker", "--clip-worker"}) {
        if (std::find(args.begin(), args.end(), sw) != args.end()) {
            std::fprintf(stderr, "%s: not available in this build\n", sw);
            return 1;
        }
    }
    return std::nullopt;
}

}  // namespace qm::app
