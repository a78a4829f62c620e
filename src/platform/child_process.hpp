// child_process: starting our own worker and probe children on Linux and talking to them.
// - ChildProcess::spawn: posix_spawn of a program (default /proc/self/exe, the running image
//   even after an upgrade replaced the file) with an argument vector and an explicit
//   environment built from a copy of ours (setenv is never needed); each standard stream is
//   inherited, a pipe or /dev/null. Every pipe end we keep is close-on-exec, so no other
//   child inherits it. SIGPIPE is ignored in this process from the first spawn on.
// - The child is reaped by wait/try_wait or by the destructor (which kills a child still
//   running): no zombies. kill() never signals a pid that was already reaped, so a reused pid
//   is never hit. A child ended by a signal reports ExitStatus::crashed().
// - LineReader and write_all: line reading and writing on pipes with optional deadlines on
//   the monotonic clock.
// ChildProcess is safe to use from several threads (kill from one while another waits).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace qm::platform {

using SteadyTime = std::chrono::steady_clock::time_point;

// A file descriptor with one owner; closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

enum class StdStream { inherit, pipe, null };

struct SpawnOptions {
    std::filesystem::path program = "/proc/self/exe";
    std::vector<std::string> args;  // argv[1..]; argv[0] is the program path
    // Laid over a copy of this process's environment (NAME → value; replaces a present NAME).
    std::vector<std::pair<std::string, std::string>> env;
    StdStream in = StdStream::inherit;
    StdStream out = StdStream::inherit;
    StdStream err = StdStream::inherit;
};

struct ExitStatus {
    bool signaled = false;
    int code = 0;    // exit code when !signaled
    int signal = 0;  // terminating signal when signaled
    bool success() const { return !signaled && code == 0; }
    bool crashed() const { return signaled; }
};

class ChildProcess {
public:
    // Error: the system's text for the failure (also when the program cannot be executed).
    static Result<ChildProcess> spawn(const SpawnOptions& options);

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ~ChildProcess();  // kills and reaps a child that is still running

    pid_t pid() const;
    // The parent's ends of the piped streams; empty when not piped or already taken.
    UniqueFd take_stdin();
    UniqueFd take_stdout();
    UniqueFd take_stderr();

    std::optional<ExitStatus> try_wait();  // never blocks; nullopt while running
    ExitStatus wait();                     // blocks until the child has exited
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
    bool running() { return !try_wait().has_value(); }
    // SIGKILL unless the child was already reaped; true when a signal was sent.
    bool kill();

private:
    struct State;
    explicit ChildProcess(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The path of the running executable (readlink of /proc/self/exe).
Result<std::filesystem::path> current_exe_path();

// The program that starts this application again (a restart, the start at login), which is not
// always the running image: from an AppImage ($APPIMAGE, absolute) the package itself, since its
// mount goes away with this process and an update replaces the package; an executable replaced
// since it started ("<path> (deleted)") by the file now at its path.
Result<std::filesystem::path> relaunch_program();
std::filesystem::path relaunch_program(const std::filesystem::path& running, const char* appimage);

// Ignores SIGPIPE process-wide, so a write to a closed pipe fails with EPIPE instead.
void ignore_sigpipe();

// Reads a pipe line by line through one buffer.
class LineReader {
public:
    enum class Status { line, eof, timeout };

    explicit LineReader(UniqueFd fd, std::size_t buffer_size = 8192);

    // On `line`: the bytes through the next '\n' (kept), or the unterminated rest before end
    // of input. A timeout keeps what was read so far for the next call. Error: system text.
    Result<Status> read_line(std::string& line, std::optional<SteadyTime> deadline = std::nullopt);

    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
    std::vector<char> buf_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    std::string partial_;
    bool eof_ = false;
};

enum class WriteStatus { done, timeout };

// Writes all of `data`, continuing after partial writes. With a deadline the fd must be
// non-blocking (set_nonblocking); without one it may block. Error: system text.
Result<WriteStatus> write_all(int fd, std::string_view data, std::optional<SteadyTime> deadline = std::nullopt);

Result<void> set_nonblocking(int fd);
// Asks the kernel for a pipe buffer of `bytes` (at most /proc/sys/fs/pipe-max-size); a pipe
// that keeps its size is no error, only slower for large lines.
void widen_pipe(int fd, std::size_t bytes);

}  // namespace qm::platform
