// worker_stdio: the standard streams of a worker child (`--clip-worker`, `--ocr-worker`), which
// answers its parent in a line protocol: request lines arrive on standard input, and only
// protocol lines may reach the real standard output, so anything a library prints goes to
// standard error instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/child_process.hpp"
#include "platform/error.hpp"

namespace qm::core {

// Readies this process to serve as a worker child: SIGPIPE ignored, normal priority asked for
// (a child inherits the policy and nice value of the thread that spawned it, perhaps a
// background thread; the request fails harmlessly when not allowed), and fd 1 kept for protocol lines
// (reserve_stdout_for_protocol). Returns where the protocol lines go.
Result<platform::UniqueFd> enter_worker_process();

// Keeps fd 1 for protocol lines only: returns a private copy of the real standard output and
// points fd 1 at standard error (at /dev/null when there is none), so libraries that print
// never break a line.
Result<platform::UniqueFd> reserve_stdout_for_protocol();

// The next request line with its Unicode white space trimmed, blank lines passed over (a view
// into `line`). Nullopt when the input ends or fails, and at a line that is not UTF-8, which
// ends the input like its end would.
std::optional<std::string_view> next_request_line(platform::LineReader& in, std::string& line);

// Writes one protocol line, adding the line feed when `text` lacks one. Error: system text.
Result<void> write_protocol_line(int fd, std::string text);

}  // namespace qm::core
