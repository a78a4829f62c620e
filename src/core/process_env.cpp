/*
 * Sets one environment variable, replacing any inherited value; setenv must not race with other
 * threads reading the environment.
 */
#include "core/process_env.hpp"

#include <cstdlib>

namespace qm::core {

void prepare_process_environment() { ::setenv("ORT_DISABLE_TELEMETRY", "1", 1); }

}  // namespace qm::core
