// run_app: the application mode: start-up, the loopback server, the window or --serve.
#pragma once

#include <string>
#include <vector>

namespace qm::shell {

// Runs the application until it exits; returns the process exit code.
int run_app(const std::vector<std::string>& args);

}  // namespace qm::shell
