/*
 * Asks statx for a path's times and converts them to seconds held in a double, keeping a missing
 * file apart from other failures.
 */
#include "platform/file_times.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace qm::platform {
namespace {

double seconds(const struct statx_timestamp& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; }

}  // namespace

Result<FileTimes> file_times(const std::filesystem::path& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME | STATX_BTIME, &st) != 0) {
        const int err = errno;
        return fail_text(err == ENOENT ? ErrorCode::not_found : ErrorCode::io,
                         std::error_code(err, std::generic_category()).message());
    }
    FileTimes out;
    out.modified = seconds(st.stx_mtime);
    // The kernel sets this bit only when it filled the field; unchecked, an unrecorded birth time
    // would come out as 0, the epoch.
    if ((st.stx_mask & STATX_BTIME) != 0) out.created = seconds(st.stx_btime);
    return out;
}

}  // namespace qm::platform
