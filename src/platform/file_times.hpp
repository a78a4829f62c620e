// file_times: a file's creation (birth) and last-write times through statx, following links.
// The birth time is absent where the file system does not record it. Times are seconds since
// the Unix epoch with the nanoseconds as a fraction.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/error.hpp"

namespace qm::platform {

struct FileTimes {
    std::optional<double> created;
    double modified = 0;
};

// Fails with the system's text (not_found for a missing file).
Result<FileTimes> file_times(const std::filesystem::path& path);

}  // namespace qm::platform
