// subprocess_modes: the probe and worker switches, checked before anything else starts.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qm::app {

// Runs the probe or a worker when the command line asks for one and returns its exit
// code; nullopt means application mode.
std::optional<int> run_subprocess_mode(const std::vector<std::string>& args);

}  // namespace qm::app
