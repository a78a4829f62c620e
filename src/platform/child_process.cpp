/*
 * Starts other programs with posix_spawn, ends and reaps them, and moves bytes through pipes with
 * optional deadlines. A child's pid, exit status and the parent's pipe ends live in one State,
 * whose mutex keeps a signal from going to a pid that has already been reaped. Destroying or
 * overwriting a ChildProcess kills its child and blocks until it is gone, so a caller who wants a
 * normal exit must wait first. The pipe ends are moved out of the object, after which LineReader
 * and write_all work on descriptors alone and report a passed deadline as a status, not an error.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace qm::platform {
namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

// Milliseconds left until the deadline for poll(): -1 without one, 0 once passed.
int poll_timeout(const std::optional<SteadyTime>& deadline) {
    if (!deadline) return -1;
    // Rounds up, so 0.4 ms left waits 1 ms; rounding down would give 0 and report the deadline as
    // passed too early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, INT_MAX));
}

ExitStatus decode_status(int status) {
    ExitStatus s;
    if (WIFSIGNALED(status)) {
        s.signaled = true;
        s.signal = WTERMSIG(status);
    } else if (WIFEXITED(status)) {
        s.code = WEXITSTATUS(status);
    }
    return s;
}

// Pipe ends live above the standard descriptors, so a dup2 onto 0..2 in the child always
// happens (a no-op dup2 would keep close-on-exec and lose the stream).
Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail_text(errno_text(errno));
    UniqueFd r(fds[0]), w(fds[1]);
    for (UniqueFd* fd : {&r, &w}) {
        if (fd->get() < 3) {
            // The duplicate takes the lowest free number from 3 up and keeps close-on-exec; reset
            // then closes the low original.
            int moved = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 3);
            if (moved < 0) return fail_text(errno_text(errno));
            fd->reset(moved);
        }
    }
    return std::pair{std::move(r), std::move(w)};
}

std::vector<std::string> build_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        std::string_view name = entry.substr(0, eq);
        // An overridden name is left out here and added below, so the child does not find the
        // inherited value beside the new one.
        bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) { return o.first == name; });
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
    return env;
}

// Destroys the attributes only when their initialisation succeeded; check ok() before using get().
class SpawnAttr {
public:
    SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttr() {
        if (ok_) ::posix_spawnattr_destroy(&attr_);
    }
    posix_spawnattr_t* get() { return &attr_; }
    bool ok() const { return ok_; }

private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

// Follows the same rule for the list of descriptor changes made in the child before the program
// starts.
class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
    }
    posix_spawn_file_actions_t* get() { return &fa_; }
    bool ok() const { return ok_; }

private:
    posix_spawn_file_actions_t fa_{};
    bool ok_ = false;
};

}  // namespace

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// Writing to a pipe whose reader has gone would otherwise end the whole process; with the signal
// ignored, write fails with EPIPE and write_all returns that as an error.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Result<std::filesystem::path> current_exe_path() {
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail_text(errno_text(errno));
    buf.resize(static_cast<std::size_t>(n));
    return std::filesystem::path(buf);
}

// An absolute AppImage path wins. Otherwise Linux marks the link of a removed executable, so
// "/opt/app (deleted)" becomes "/opt/app", where a replacement may stand; the access test keeps a
// program whose real name ends that way.
std::filesystem::path relaunch_program(const std::filesystem::path& running, const char* appimage) {
    if (appimage != nullptr && appimage[0] == '/') return appimage;
    constexpr std::string_view kDeleted = " (deleted)";
    const std::string& text = running.native();
    if (text.ends_with(kDeleted) && ::access(text.c_str(), F_OK) != 0) {
        return text.substr(0, text.size() - kDeleted.size());
    }
    return running;
}

Result<std::filesystem::path> relaunch_program() {
    auto running = current_exe_path();
    if (!running) return running;
    return relaunch_program(*running, std::getenv("APPIMAGE"));
}

Result<void> set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail_text(errno_text(errno));
    return {};
}

void widen_pipe(int fd, std::size_t bytes) { (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes)); }

// ---- ChildProcess ----

struct ChildProcess::State {
    std::mutex mu;  // guards reaped/status: the pid is only signalled while not reaped
    pid_t pid = -1;
    bool reaped = false;
    ExitStatus status;
    UniqueFd in, out, err;

    // Reaps without blocking when the child has exited; call with mu held.
    bool reap_locked() {
        // After the reap the number may belong to another process, so the stored status answers
        // from then on.
        if (reaped) return true;
        int st = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &st, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == pid) {
            reaped = true;
            status = decode_status(st);
            return true;
        }
        if (r < 0 && errno == ECHILD) {
            // Someone reaped it behind our back (a SIGCHLD handler set to SIG_IGN): never
            // signal that pid again.
            reaped = true;
            // The real status is lost; reporting SIGKILL keeps callers from taking it for a normal
            // exit.
            status = ExitStatus{true, 0, SIGKILL};
            return true;
        }
        return false;
    }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
// The child held so far is killed and reaped first; dropping its State alone would leave it
// running, with nobody to reap it.
ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        if (state_) {
            kill();
            wait();
        }
        state_ = std::move(o.state_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (!state_) return;
    kill();
    wait();
}

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
    ignore_sigpipe();
    auto state = std::make_unique<State>();

    FileActions actions;
    SpawnAttr attr;
    if (!actions.ok() || !attr.ok()) return fail_text(errno_text(ENOMEM));

    // The child's ends stay open here until posix_spawn has returned.
    UniqueFd child_ends[3];
    const StdStream modes[3] = {options.in, options.out, options.err};
    // A stream in neither mode gets no action, so the child shares the parent's.
    for (int target = 0; target < 3; ++target) {
        if (modes[target] == StdStream::pipe) {
            auto p = make_pipe();
            if (!p) return std::unexpected(p.error());
            auto& [r, w] = *p;
            UniqueFd& parent_end = target == 0 ? state->in : (target == 1 ? state->out : state->err);
            if (target == 0) {
                child_ends[0] = std::move(r);
                parent_end = std::move(w);
            } else {
                // This copy closes when spawn returns. If it stayed open, a reader of parent_end
                // would not see end of file after the child exits.
                child_ends[target] = std::move(w);
                parent_end = std::move(r);
            }
            if (::posix_spawn_file_actions_adddup2(actions.get(), child_ends[target].get(), target) != 0)
                return fail_text(errno_text(ENOMEM));
        } else if (modes[target] == StdStream::null) {
            if (::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_RDWR, 0) != 0)
                return fail_text(errno_text(ENOMEM));
        }
    }

    // The child starts with no blocked signals and default dispositions (our ignored SIGPIPE
    // must not leak into it).
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    // The actions of these two signals cannot be changed, so they are not asked for.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    ::posix_spawnattr_setsigmask(attr.get(), &empty);
    ::posix_spawnattr_setsigdefault(attr.get(), &all);
    ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program = options.program.string();
    std::vector<std::string> env = build_environment(options.env);
    // These arrays point into program, args and env, so none of those may grow or be destroyed
    // before posix_spawn returns; args is copied because argv needs writable strings.
    std::vector<char*> argv, envp;
    argv.push_back(program.data());
    std::vector<std::string> args = options.args;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
    if (rc != 0) return fail_text(errno_text(rc));
    state->pid = pid;
    return ChildProcess(std::move(state));
}

pid_t ChildProcess::pid() const { return state_ ? state_->pid : -1; }

// Ownership moves to the caller; closing the taken pipe is how the child sees the end of its
// input.
UniqueFd ChildProcess::take_stdin() { return std::move(state_->in); }
UniqueFd ChildProcess::take_stdout() { return std::move(state_->out); }
UniqueFd ChildProcess::take_stderr() { return std::move(state_->err); }

std::optional<ExitStatus> ChildProcess::try_wait() {
    std::lock_guard lock(state_->mu);
    if (state_->reap_locked()) return state_->status;
    return std::nullopt;
}

ExitStatus ChildProcess::wait() {
    {
        // The lock covers only this quick look, so another thread can still call kill() while this
        // one blocks in waitid.
        std::lock_guard lock(state_->mu);
        if (state_->reap_locked()) return state_->status;
    }
    // Wait for the exit without reaping (WNOWAIT), so the pid stays ours while a concurrent
    // kill() may still look at it; reap under the lock afterwards.
    siginfo_t info{};
    // Only an interruption is retried. Any other failure, such as a child another thread has
    // reaped, leaves the answer to reap_locked.
    while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::unique_lock lock(state_->mu);
    while (!state_->reap_locked()) {
        // Exited but not yet reapable cannot happen after waitid; guard against a spurious
        // return all the same without spinning hot.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.lock();
    }
    return state_->status;
}

// Returns nothing when the child still runs at the limit, and leaves it running.
std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (auto s = try_wait()) return s;
#ifdef SYS_pidfd_open
    // A pidfd turns readable when the process exits, so poll can sleep until then instead of
    // checking repeatedly.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, state_->pid, 0));
    if (pidfd >= 0) {
        UniqueFd guard(pidfd);
        pollfd p{pidfd, POLLIN, 0};
        while (true) {
            int r = ::poll(&p, 1, poll_timeout(deadline));
            if (r < 0 && errno == EINTR) continue;
            break;
        }
        return try_wait();
    }
#endif
    // Kernels without pidfd: check in short steps.
    auto step = std::chrono::milliseconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto s = try_wait()) return s;
        std::this_thread::sleep_for(step);
        // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms: quick for short-lived children, cheap
        // for long waits.
        step = std::min(step * 2, std::chrono::milliseconds(50));
    }
    return try_wait();
}

// Returns false when the child is already gone, reaping it if needed. Success means only that the
// signal was sent; wait() still has to follow to collect the child.
bool ChildProcess::kill() {
    std::lock_guard lock(state_->mu);
    if (state_->reap_locked()) return false;
    return ::kill(state_->pid, SIGKILL) == 0;
}

// ---- LineReader ----

LineReader::LineReader(UniqueFd fd, std::size_t buffer_size) : fd_(std::move(fd)), buf_(std::max<std::size_t>(buffer_size, 1)) {}

// Serves buffered bytes first, then the end of input, then reads more, so a complete buffered line
// is returned even after the deadline. Lines keep their newline. A timeout leaves the fragment in
// partial_, and the next call goes on from there.
Result<LineReader::Status> LineReader::read_line(std::string& line, std::optional<SteadyTime> deadline) {
    while (true) {
        if (pos_ < len_) {
            const char* begin = buf_.data() + pos_;
            const char* end = buf_.data() + len_;
            const char* nl = std::find(begin, end, '\n');
            if (nl != end) {
                partial_.append(begin, nl + 1);
                pos_ += static_cast<std::size_t>(nl + 1 - begin);
                line = std::move(partial_);
                partial_.clear();
                return Status::line;
            }
            partial_.append(begin, end);
            pos_ = len_ = 0;
        }
        if (eof_) {
            // An unterminated last line is still delivered: "ab\ncd" gives "ab\n", then "cd", then
            // eof.
            if (partial_.empty()) return Status::eof;
            line = std::move(partial_);
            partial_.clear();
            return Status::line;
        }
        if (deadline) {
            pollfd p{fd_.get(), POLLIN, 0};
            int r = ::poll(&p, 1, poll_timeout(deadline));
            if (r < 0) {
                if (errno == EINTR) continue;
                return fail_text(errno_text(errno));
            }
            if (r == 0) return Status::timeout;
        }
        ssize_t n = ::read(fd_.get(), buf_.data(), buf_.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Reached with a non-blocking descriptor. The poll result is not needed: the next
                // round reads again or reports the timeout.
                pollfd p{fd_.get(), POLLIN, 0};
                ::poll(&p, 1, poll_timeout(deadline));
                continue;
            }
            return fail_text(errno_text(errno));
        }
        if (n == 0) {
            eof_ = true;
            continue;
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
    }
}

// On timeout part of data may already be written, and the caller is not told how much. The
// deadline is checked only when write would block, so it needs a non-blocking descriptor to take
// effect.
Result<WriteStatus> write_all(int fd, std::string_view data, std::optional<SteadyTime> deadline) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int timeout = poll_timeout(deadline);
            if (timeout == 0) return WriteStatus::timeout;
            pollfd p{fd, POLLOUT, 0};
            int r = ::poll(&p, 1, timeout);
            if (r < 0 && errno != EINTR) return fail_text(errno_text(errno));
            if (r == 0) return WriteStatus::timeout;
            continue;
        }
        // A write of 0 bytes sets no errno, so EIO takes its place.
        return fail_text(errno_text(n < 0 ? errno : EIO));
    }
    return WriteStatus::done;
}

}  // namespace qm::platform
