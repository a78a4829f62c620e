// loopback_server: the one transport between the web UI and the back end, an HTTP
// server on 127.0.0.1. Every request must name this server in Host (127.0.0.1:PORT or
// localhost:PORT) and, when it carries an Origin, come from the server's own origin
// (403 otherwise); and it must carry the token as the qm_token cookie or a Bearer
// header (401 otherwise). GET /?token=T sets the cookie and redirects to "/".
//   POST /ipc/<command>  JSON arguments -> 200 result | 422 error text (JSON string)
//   GET  /events         server-sent events of ui_events
//   GET  /asset?path=P   a file inside the asset scope (Range honoured), else 403
//   GET  / , /assets/... the embedded web UI, gzip when the client accepts it
// A connection waits for its request head without a thread (connection_gate: a deadline for the
// whole head, a cap on waiting connections), so local clients that trickle bytes or sit idle
// cannot keep the page's requests waiting. A connection with a whole head has a thread of its
// own (up to a generous cap), so event streams and long commands waiting for their answer never
// starve other requests; only a request with the token keeps its connection open.
#pragma once

#include <memory>
#include <string>

#include "service/library/scope/asset_scope.hpp"
#include "app/server/embedded_assets.hpp"
#include "app/ipc/ipc_dispatcher.hpp"
#include "platform/error.hpp"

namespace qm::app {

struct ServerOptions {
    int port = 0;         // 0 = any free port
    std::string token;    // empty = 32 random bytes as hex
    EmbeddedAssets assets;
    Dispatcher* dispatcher = nullptr;
    const service::AssetScope* scope = nullptr;
};

class LoopbackServer {
public:
    // Binds 127.0.0.1 and serves on a thread of its own.
    static Result<std::unique_ptr<LoopbackServer>> start(ServerOptions options);
    ~LoopbackServer();

    int port() const;
    const std::string& token() const;
    std::string origin() const;     // http://127.0.0.1:PORT
    std::string entry_url() const;  // origin + "/?token=" + token

    // Ends the event streams and stops accepting; waits for open requests to finish.
    void stop();

    struct Impl;

private:
    explicit LoopbackServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The token source when none is given: QUILLMERE_IPC_TOKEN, else random.
std::string ipc_token_from_env_or_random();
std::string random_token_hex();

bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace qm::app
