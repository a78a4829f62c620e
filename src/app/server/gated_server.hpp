// gated_server: the HTTP library's server as the loopback server drives it: accepted sockets go
// to a hand-off of our own instead of the library's connection loop, and a request is parsed and
// answered on a stream the caller gives.
#pragma once

#include <sys/socket.h>

#include <functional>

#include <httplib.h>

namespace qm::app {

// The library's request parser and router behind our own connection handling: the accept loop
// hands each socket to the connection gate (see connection_gate.hpp), which holds it, with no
// thread, until its request head is in; only then does a connection thread parse and answer it.
// A request without the token closes its connection once answered, so only the page's own
// connections are kept alive (and wait in the gate again between requests).
class GatedServer final : public httplib::Server {
public:
    std::function<void(int)> on_accept;

    bool answer(httplib::Stream& strm, bool close_connection, bool& connection_closed,
                const std::function<void(httplib::Request&)>& setup) {
        return process_request(strm, close_connection, connection_closed, setup);
    }
    // The library listens with a backlog fixed when it was built; a second listen() on the bound
    // socket sets ours.
    bool widen_backlog(int backlog) { return ::listen(svr_sock_, backlog) == 0; }

private:
    bool process_and_close_socket(socket_t sock) override {
        on_accept(sock);
        return true;
    }
};

// The accept loop's queue: handing a socket to the gate is all there is to run.
class AcceptHandOff final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

}  // namespace qm::app
