// client_connection: one accepted loopback socket, the bytes read from it and not yet parsed,
// and what the server knows of its sender; and ClientStream, the HTTP library's Stream over it.
// Reads are served from the connection's own buffer first, so bytes read while the request head
// was awaited (and a pipelined next request) reach the parser in order. Timeouts wait with
// poll(), which takes any descriptor number (select() stops at FD_SETSIZE). One thread at a time.
#pragma once

#include <chrono>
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
    // Reads what the socket has now without waiting (at most `limit` more bytes): false when the
    // peer has closed or the socket failed.
    bool read_available(std::size_t limit);
};

class ClientStream final : public httplib::Stream {
public:
    ClientStream(ClientConnection& c, std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout)
        : c_(c), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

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
};

}  // namespace qm::app
