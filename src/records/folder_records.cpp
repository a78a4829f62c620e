/*
 * Turns whole seconds plus nanoseconds into fractional seconds, cutting 199 ns down to 100 and
 * refusing negative seconds.
 */
#include "records/folder_records.hpp"

namespace qm {

std::optional<double> file_time_seconds(std::int64_t seconds, std::uint32_t nanoseconds) {
    if (seconds < 0) return std::nullopt;
    const std::uint64_t ticks = nanoseconds / 100;  // the 100-ns remainder
    return static_cast<double>(seconds) + static_cast<double>(ticks * 100) / 1e9;
}

}  // namespace qm
