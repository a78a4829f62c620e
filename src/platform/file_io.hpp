// file_io: whole-file reads and crash-safe whole-file writes.
// write_file_atomic writes a temp file in the target's folder, flushes it to disk, renames it
// over the target and flushes the folder, so a reader (or the next start after a crash) sees
// either the old or the new content, never a mix. Errors carry the path and the system's text.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace qm::platform {

// A regular file's bytes; a folder, FIFO or device fails at once.
Result<std::string> read_file(const std::filesystem::path& path);
// All of `bytes` to an open file (short writes continued, EINTR retried); the error is the
// system's text. On an O_APPEND file a single call is a single append for regular files.
Result<void> write_whole(int fd, std::string_view bytes);

// `mode` is applied to the new file (before the umask-free fchmod), e.g. 0600 for secrets.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0644);

// `bytes` in a new file made from the mkostemp template `tmpl` (e.g. temp_template_beside),
// given `mode`, flushed and closed; answers its path. A failure leaves no file behind and its
// error is the system's text.
Result<std::string> write_temp_file(std::string tmpl, std::string_view bytes, mode_t mode = 0644);
// Flushes a folder, so that a rename or link made in it survives a power loss; a folder that
// cannot be opened only weakens that.
void sync_folder(const std::filesystem::path& dir);

// The mkostemp template of a hidden temp file beside `target`: ".<name>.tmp-XXXXXX", or one without
// the name when that would pass the file-name limit (a valid name of 244 bytes or more).
std::string temp_template_beside(const std::filesystem::path& target);

}  // namespace qm::platform
