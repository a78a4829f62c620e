/*
 * Binds an abstract Unix socket whose name is derived from the user id and the data folder, so the
 * kernel itself decides which process is first. The process that gets the name serves it from one
 * background thread; a process that finds it taken connects, sends its arguments and working
 * folder as JSON, closes its sending side and waits for the reply. An empty reply means the start
 * was taken, while the exiting word sends the caller back to binding until a deadline. The guard
 * owns the socket, the wake pipe and the thread, and its destructor ends them in that dependence.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/log/logger.hpp"

namespace qm::shell {
namespace {

constexpr std::string_view kLog = "quillmere_lib::shell::single_instance";
// The running instance's one-word answer to a forwarded start. An instance that answers
// nothing (an earlier version) took the start.
constexpr std::string_view kAnswerExiting = "exiting";
constexpr auto kTakeOverLimit = std::chrono::seconds(10);

// FNV-1a: the name only has to differ between data folders, not resist anyone.
std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 1469598103934665603ull;
    // Unsigned bytes matter: a plain char above 127 could sign-extend and flip the upper bits of
    // the hash.
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

socklen_t make_address(const std::string& name, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // Abstract namespace: a leading NUL, no file on disk, gone with the process.
    std::memcpy(addr.sun_path + 1, name.data(), std::min(name.size(), sizeof addr.sun_path - 2));
    // The length is part of an abstract name, so it must stop at the last name byte; counting the
    // zero padding would give a different name. For "quillmere-1000-" plus 16 hex digits it is 2 +
    // 1 + 31 = 34.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// Loops because send may accept just part of the data. MSG_NOSIGNAL turns a peer that has already
// closed into a false return instead of a SIGPIPE that would end the process.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        struct pollfd p {fd, POLLIN, 0};
        // The 2 s limit applies to each wait for data, not to the whole message; on silence,
        // whatever has arrived so far is returned.
        if (poll(&p, 1, 2000) <= 0) break;
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // Bounds memory at about 1 MiB per message. The text is then cut short, which callers
        // can't tell from a normal end.
        if (out.size() > (1u << 20)) break;
    }
    return out;
}

// An empty or unknown answer counts as taken; failed means no socket, no connection or an
// incomplete send.
enum class Forwarded { taken, exiting, failed };

Forwarded forward(const std::string& name, const std::vector<std::string>& args) {
    // Up to 20 tries with 50 ms between them, so about one second before giving up. Each try needs
    // a fresh socket.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return Forwarded::failed;
        sockaddr_un addr;
        const socklen_t len = make_address(name, addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
            char cwd[4096];
            nlohmann::json msg = {{"args", args}, {"cwd", getcwd(cwd, sizeof cwd) ? cwd : ""}};
            // Arguments are raw bytes and may not be valid UTF-8; with the replace handler dump
            // substitutes such bytes instead of throwing.
            if (!write_all(fd, msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
                ::close(fd);
                return Forwarded::failed;
            }
            ::shutdown(fd, SHUT_WR);  // the end of the message; the answer follows
            const std::string answer = read_all(fd);
            ::close(fd);
            return answer == kAnswerExiting ? Forwarded::exiting : Forwarded::taken;
        }
        ::close(fd);
        // The holder may be between bind and listen: try again shortly.
        usleep(50 * 1000);
    }
    return Forwarded::failed;
}

// Binds the name; EADDRINUSE while another process holds it.
int bind_name(const std::string& name, int& err) {
    // Close-on-exec keeps a launched child program from inheriting the socket and holding the name
    // after this process has ended.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    sockaddr_un addr;
    const socklen_t len = make_address(name, addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        err = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string SingleInstance::socket_name(const std::filesystem::path& data_dir) {
    std::error_code ec;
    // Resolves links and relative parts even if the folder doesn't exist yet, so two spellings of
    // one folder give one name. If that fails, the path is hashed as spelled.
    auto resolved = std::filesystem::weakly_canonical(data_dir, ec);
    const std::string key = ec ? data_dir.string() : resolved.string();
    return fmt::format("quillmere-{}-{:016x}", getuid(), fnv1a(key));
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::filesystem::path& data_dir,
                                                        const std::vector<std::string>& args, OnSecond on_second,
                                                        Exiting exiting) {
    const std::string name = socket_name(data_dir);
    int err = 0;
    int fd = bind_name(name, err);
    if (fd < 0 && err == EADDRINUSE) {
        const Forwarded outcome = forward(name, args);
        if (outcome == Forwarded::failed) log::warn(kLog, "[SingleInstance] the running instance did not answer");
        // Both taken and failed end here: nullptr tells the caller not to run as an instance, even
        // if nobody answered.
        if (outcome != Forwarded::exiting) return nullptr;
        // The running instance is ending: this start takes its place once the name is free.
        const auto deadline = std::chrono::steady_clock::now() + kTakeOverLimit;
        // Retries every 100 ms, and stops early on any error other than a held name. If another
        // waiting start wins the name first, this one keeps trying until the deadline.
        while ((fd = bind_name(name, err)) < 0 && err == EADDRINUSE && std::chrono::steady_clock::now() < deadline) {
            usleep(100 * 1000);
        }
        if (fd < 0 && err == EADDRINUSE) {
            log::warn(kLog, "[SingleInstance] the running instance is exiting but still holds its name");
            return nullptr;
        }
    }
    if (fd < 0) {
        log::warn(kLog, "[SingleInstance] bind failed: {}", std::strerror(err));
        // With any other bind error the application still starts, but its guard has no socket and
        // no thread, so later starts aren't detected through it.
        return std::unique_ptr<SingleInstance>(new SingleInstance());
    }
    ::listen(fd, 8);
    auto guard = std::unique_ptr<SingleInstance>(new SingleInstance());
    guard->fd_ = fd;
    if (pipe2(guard->wake_, O_CLOEXEC) != 0) guard->wake_[0] = guard->wake_[1] = -1;
    const int wake = guard->wake_[0];
    // Descriptors and callbacks are captured by value, so the thread never touches the guard
    // object. Both callbacks run on this thread, one client at a time.
    guard->thread_ = new std::thread([fd, wake, on_second = std::move(on_second), exiting = std::move(exiting)] {
        for (;;) {
            struct pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            const int n = poll(p, wake >= 0 ? 2 : 1, -1);
            if (n < 0 && errno == EINTR) continue;
            // The wake pipe is checked before accept, so shutdown wins over a connection that is
            // waiting at the same moment.
            if (n < 0 || (wake >= 0 && (p[1].revents & POLLIN))) return;
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const std::string text = read_all(client);
            // Asked anew for each client, after its message is read. The message is then dropped,
            // since the sender will start with its own arguments.
            if (exiting && exiting()) {
                write_all(client, kAnswerExiting);
                ::close(client);
                log::info(kLog, "[SingleInstance] second start told to take over: this instance is exiting");
                continue;
            }
            ::close(client);
            // Parsing without exceptions yields a non-object for malformed text, so on_second is
            // still called, with no arguments and an empty folder.
            auto msg = nlohmann::json::parse(text, nullptr, false);
            std::vector<std::string> fwd;
            std::string cwd;
            if (msg.is_object()) {
                if (msg.contains("args") && msg["args"].is_array())
                    for (const auto& a : msg["args"])
                        if (a.is_string()) fwd.push_back(a.get<std::string>());
                if (msg.contains("cwd") && msg["cwd"].is_string()) cwd = msg["cwd"].get<std::string>();
            }
            log::info(kLog, "[SingleInstance] second start forwarded {} argument(s)", fwd.size());
            // The client was closed first, so the second start gets its end of answer without
            // waiting for this handler.
            if (on_second) on_second(std::move(fwd), std::move(cwd));
        }
    });
    return guard;
}

// Wake, join, then close: the thread uses the descriptors until it returns. The join also waits
// for a running callback, so the guard must not be destroyed from inside one. Closing the socket
// frees the name.
SingleInstance::~SingleInstance() {
    if (wake_[1] >= 0) {
        const char c = 1;
        [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    }
    if (thread_ != nullptr) {
        thread_->join();
        delete thread_;
    }
    if (fd_ >= 0) ::close(fd_);
    for (int f : wake_)
        if (f >= 0) ::close(f);
}

}  // namespace qm::shell
