/*
 * Counts the CPUs in the scheduler's affinity mask, and asks sysconf only when that call fails or
 * the mask is empty.
 */
#include "platform/processors.hpp"

#include <sched.h>
#include <unistd.h>

namespace qm::platform {

unsigned logical_core_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 0;
}

}  // namespace qm::platform
