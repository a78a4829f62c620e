// connection_gate: where loopback connections wait, holding no thread, until a whole request
// has arrived: its head, and its body when the head announces one of at most `max_held_body`
// (a longer body, or one of unknown length, is read on the handler's thread). A new connection
// has the head deadline from its accept to send its head and such a body; one kept alive after
// a request with the token has the idle limit to send its next. At most
// `max_new` new and `max_idle` kept-alive connections wait; past that the oldest of its kind is
// closed, so local clients that trickle bytes or sit idle in any number never keep a fresh
// connection waiting. A head that grows past `max_head_bytes` is closed. A ready connection goes
// to the handler on the gate's own thread, which must only hand it on. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "app/server/client_connection.hpp"
#include "platform/error.hpp"

namespace qm::app {

class ConnectionGate {
public:
    struct Limits {
        std::chrono::milliseconds head_deadline{4000};
        std::chrono::milliseconds idle_limit{10000};
        std::size_t max_new = 256;
        std::size_t max_idle = 64;
        std::size_t max_head_bytes = 64 * 1024;
        std::size_t max_held_body = 256 * 1024;
    };
    using Ready = std::function<void(std::unique_ptr<ClientConnection>)>;

    static Result<std::unique_ptr<ConnectionGate>> start(Limits limits, Ready ready);
    ~ConnectionGate();  // stop()

    // A new connection, or a trusted one between requests; one whose buffer already holds a
    // whole request goes on at once. After stop() the connection is closed.
    void admit(std::unique_ptr<ClientConnection> connection);
    // Closes every waiting connection and ends the thread.
    void stop();

    struct Impl;

private:
    explicit ConnectionGate(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::app
