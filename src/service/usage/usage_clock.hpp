// usage_clock: the wall clock of the usage-event and feedback files (milliseconds since the
// Unix epoch, UTC). Test builds of the whole program may pin it, so that day files and file
// names can be checked for chosen dates without touching the system clock.
#pragma once

#include <cstdint>
#include <functional>

namespace qm::service {

std::int64_t usage_now_ms();
// Empty: back to the system clock.
void set_usage_clock(std::function<std::int64_t()> clock);

}  // namespace qm::service
