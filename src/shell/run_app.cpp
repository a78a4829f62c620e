#include "shell/run_app.hpp"

#include <cstdio>

namespace qm::shell {

int run_app(const std::vector<std::string>&) {
    std::fputs("quillmere: the application shell is not available in this build yet\n", stderr);
    return 1;
}

}  // namespace qm::shell
