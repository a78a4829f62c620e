#include "app/server/client_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qm::app {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (n < 0 && errno == EINTR) continue;
        // A hang-up or error is "ready": the read or write that follows reports it.
        return n > 0;
    }
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ip.clear();
    port = 0;
    if (rc != 0 || addr.ss_family != AF_INET) return;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) ip = text;
    port = ntohs(in->sin_port);
}

}  // namespace

ClientConnection::~ClientConnection() {
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

bool ClientConnection::holds_head() const { return unread().find("\r\n\r\n") != std::string_view::npos; }

bool ClientConnection::read_available(std::size_t limit) {
    if (consumed > 0) {
        buffered.erase(0, consumed);
        consumed = 0;
    }
    while (limit > 0) {
        char chunk[kReadChunk];
        const auto n = ::recv(fd, chunk, std::min(limit, sizeof chunk), MSG_DONTWAIT);
        if (n > 0) {
            buffered.append(chunk, static_cast<std::size_t>(n));
            limit -= static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}

bool ClientStream::is_readable() const {
    return !c_.unread().empty() || wait_for(c_.fd, POLLIN, read_timeout_);
}

bool ClientStream::is_writable() const { return wait_for(c_.fd, POLLOUT, write_timeout_); }

ssize_t ClientStream::read(char* ptr, size_t size) {
    if (c_.unread().empty()) {
        if (!wait_for(c_.fd, POLLIN, read_timeout_)) return -1;
        c_.buffered.resize(kReadChunk);
        c_.consumed = 0;
        ssize_t n;
        do {
            n = ::recv(c_.fd, c_.buffered.data(), kReadChunk, 0);
        } while (n < 0 && errno == EINTR);
        c_.buffered.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (n <= 0) return n;
    }
    const auto have = c_.unread();
    const std::size_t n = std::min(size, have.size());
    std::copy_n(have.data(), n, ptr);
    c_.consumed += n;
    return static_cast<ssize_t>(n);
}

ssize_t ClientStream::write(const char* ptr, size_t size) {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
        n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

void ClientStream::get_remote_ip_and_port(std::string& ip, int& port) const { address_of(c_.fd, true, ip, port); }

void ClientStream::get_local_ip_and_port(std::string& ip, int& port) const { address_of(c_.fd, false, ip, port); }

}  // namespace qm::app
