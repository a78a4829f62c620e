/*
 * Sets up a worker child's streams, then reads requests and writes answers over them. The
 * descriptor returned by the setup is the one to pass to write_protocol_line, as fd 1 no longer
 * leads to the parent.
 */
#include "core/worker_stdio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/unicode_text.hpp"
#include "platform/thread_priority.hpp"
#include "records/json_writer.hpp"

namespace qm::core {

Result<platform::UniqueFd> enter_worker_process() {
    platform::ignore_sigpipe();
    (void)platform::restore_normal_process_priority();
    return reserve_stdout_for_protocol();
}

Result<platform::UniqueFd> reserve_stdout_for_protocol() {
    // Text already buffered would otherwise come out after the switch, on standard error.
    std::fflush(stdout);
    // Asks for a descriptor of 3 or higher, so the copy never takes the place of a closed standard
    // stream, and programs started later by exec do not inherit it.
    int copy = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return fail_text(std::system_category().message(errno));
    platform::UniqueFd protocol(copy);
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        // No standard error to share: prints go nowhere rather than into the protocol.
        platform::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (!null || ::dup2(null.get(), STDOUT_FILENO) < 0) return fail_text(std::system_category().message(errno));
    }
    return protocol;
}

std::optional<std::string_view> next_request_line(platform::LineReader& in, std::string& line) {
    while (true) {
        auto r = in.read_line(line);
        if (!r || *r != platform::LineReader::Status::line) return std::nullopt;
        // Checked on the raw line, before the trim decodes it.
        if (!json::is_valid_utf8(line)) return std::nullopt;
        std::string_view text = trim_unicode_whitespace(line);
        if (!text.empty()) return text;
    }
}

Result<void> write_protocol_line(int fd, std::string text) {
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    auto written = platform::write_all(fd, text);
    if (!written) return std::unexpected(written.error());
    return {};
}

}  // namespace qm::core
