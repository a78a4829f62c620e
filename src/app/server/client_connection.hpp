// client_connection: one accepted loopback socket, the bytes read from it and not yet parsed,
// and what the server knows of its sender; and ClientStream, the HTTP library's Stream over it.
// Reads are served from the connection's own buffer first, so bytes read while the request head
// was awaited (and a pipelined next request) reach the parser in order. Timeouts wait with
// poll(), which takes any descriptor number (select() stops at FD_SETSIZE); a stream may also have
// a deadline past which every read fails (a body trickled a byte at a time). One thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <httplib.h>

namespace qm::app {

struct ClientConnection {
    explicit ClientConnection(int fd) : fd(fd) {}
    ~ClientConnection();  // closes the socket
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    int fd = -1;
    std::string buffered;      // read, not yet parsed (from `consumed` on)
    std::size_t consumed = 0;
    bool trusted = false;      // a request on it carried the token
    std::size_t answered = 0;  // requests answered on it

    std::string_view unread() const { return std::string_view(buffered).substr(consumed); }
    // Whether the unread bytes hold a whole request head (its blank line).
    bool holds_head() const;
    // Whether they hold a head whose body is no longer than `max_body` and the whole of that body
    // (a head without a body counts). A body of unknown length (chunked, or a client that waits
    // for "100 Continue" before it sends one) counts as longer than any.
    bool holds_request(std::size_t max_body) const;
    // Whether they hold a head whose body is longer than `max_body` (or of unknown length).
    bool announces_body_over(std::size_t max_body) const;
    // The bytes still to come of the request begun in the unread bytes, as far as its head says:
    // up to its blank line (at most `max_head` in all) or to the end of its body.
    std::size_t bytes_wanted(std::size_t max_head) const;
    // Reads what the socket has now without waiting (at most `limit` more bytes): false when the
    // peer has closed or the socket failed.
    bool read_available(std::size_t limit);
};

class ClientStream final : public httplib::Stream {
public:
    using Clock = std::chrono::steady_clock;
    ClientStream(ClientConnection& c, std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout,
                 Clock::time_point read_deadline = Clock::time_point::max())
        : c_(c), read_timeout_(read_timeout), write_timeout_(write_timeout), read_deadline_(read_deadline) {}

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return c_.fd; }

private:
    ClientConnection& c_;
    std::chrono::milliseconds read_timeout_;
    std::chrono::milliseconds write_timeout_;
    Clock::time_point read_deadline_;

    std::chrono::milliseconds read_wait() const;  // the read timeout, cut to the deadline
};

}  // namespace qm::app
