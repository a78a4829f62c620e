// processors: how many logical processors this process may run on.
#pragma once

namespace qm::platform {

// The processors in the process's affinity mask (what a container or taskset allows),
// falling back to the online count; 0 when neither can be read.
unsigned logical_core_count();

}  // namespace qm::platform
