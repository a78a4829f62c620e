#include "app/server/loopback_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <httplib.h>

#include "app/server/client_connection.hpp"
#include "app/server/connection_gate.hpp"
#include "app/server/connection_threads.hpp"
#include "app/server/event_stream.hpp"
#include "app/server/gated_server.hpp"
#include "app/server/http_answers.hpp"
#include "app/server/static_routes.hpp"
#include "core/log/logger.hpp"
#include "core/ui_events.hpp"
#include "records/json_reader.hpp"
#include "records/json_writer.hpp"

namespace qm::app {
namespace {

constexpr std::string_view kLog = "quillmere_lib::app::loopback_server";

// Clients reconnecting in a burst met resets with the library's backlog of 5.
constexpr int kListenBacklog = 1024;
constexpr auto kReadTimeout = std::chrono::seconds(10);
constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr auto kIdleLimit = std::chrono::seconds(10);
constexpr std::size_t kRequestsPerConnection = 100;
// Bodies up to this size wait in the connection gate with their head, holding no thread; a
// longer one (a backup restored, a large store saved) is read on a connection thread, by at
// most kMaxLongBodies connections at once and within kLongBodyDeadline, so that clients sending
// their bodies a byte at a time never hold every thread.
constexpr std::size_t kMaxHeldBody = 256 * 1024;
constexpr std::size_t kMaxLongBodies = 16;
constexpr auto kLongBodyDeadline = std::chrono::seconds(60);
constexpr auto kKeepAliveComment = std::chrono::seconds(15);

}  // namespace

struct LoopbackServer::Impl {
    ServerOptions options;
    std::string token;
    int port = 0;
    GatedServer server;
    std::unique_ptr<ConnectionThreads> threads;
    std::unique_ptr<ConnectionGate> gate;
    std::thread thread;
    std::mutex streams_mutex;
    std::set<std::shared_ptr<EventStream>> streams;
    bool stopping = false;
    bool stopped = false;
    std::atomic<bool> stop_asked{false};  // read by the accept thread
    std::atomic<bool> accept_ended{false};

    bool host_allowed(const httplib::Request& req, std::string& own_origin) const {
        const std::string host = req.get_header_value("Host");
        const std::string p = ":" + std::to_string(port);
        if (host != "127.0.0.1" + p && host != "localhost" + p) return false;
        own_origin = "http://" + host;
        return true;
    }

    bool authorised(const httplib::Request& req) const {
        const std::string bearer = req.get_header_value("Authorization");
        if (bearer.starts_with("Bearer ") && constant_time_equal(std::string_view(bearer).substr(7), token))
            return true;
        const std::string cookie = cookie_value(req, "qm_token");
        return !cookie.empty() && constant_time_equal(cookie, token);
    }

    bool entry_link(const httplib::Request& req) const {
        return req.method == "GET" && req.path == "/" && req.has_param("token");
    }

    bool carries_token(const httplib::Request& req) const {
        return authorised(req) || (entry_link(req) && constant_time_equal(req.get_param_value("token"), token));
    }

    // A place among the connections reading a long body, held for one request.
    class LongBodySlot {
    public:
        explicit LongBodySlot(std::atomic<std::size_t>& taken) : taken_(&taken) {
            if (taken_->fetch_add(1) >= kMaxLongBodies) release();
        }
        ~LongBodySlot() { release(); }
        LongBodySlot(const LongBodySlot&) = delete;
        LongBodySlot& operator=(const LongBodySlot&) = delete;
        explicit operator bool() const { return taken_ != nullptr; }

    private:
        void release() {
            if (taken_ != nullptr) taken_->fetch_sub(1);
            taken_ = nullptr;
        }
        std::atomic<std::size_t>* taken_;
    };
    std::atomic<std::size_t> long_bodies{0};

    static void refuse_busy(ClientConnection& c) {
        constexpr std::string_view body = "\"too many long requests\"";
        const std::string answer = fmt::format(
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
            "Connection: close\r\n\r\n{}",
            body.size(), body);
        ClientStream strm(c, kReadTimeout, kWriteTimeout);
        (void)strm.write(answer.data(), answer.size());
    }

    // Answers the requests of one connection while they are in (a long body is read here); between
    // requests a trusted connection waits in the gate.
    void serve(std::unique_ptr<ClientConnection> c) {
        for (;;) {
            std::optional<LongBodySlot> slot;
            auto deadline = ClientStream::Clock::time_point::max();
            if (c->announces_body_over(kMaxHeldBody)) {
                slot.emplace(long_bodies);
                if (!*slot) {
                    refuse_busy(*c);
                    return;
                }
                deadline = ClientStream::Clock::now() + kLongBodyDeadline;
            }
            ClientStream strm(*c, kReadTimeout, kWriteTimeout, deadline);
            bool with_token = false;
            bool closed = false;
            const bool last = c->answered + 1 >= kRequestsPerConnection;
            const bool ok = server.answer(strm, last, closed, [&](httplib::Request& req) {
                // A command's body is JSON whatever type it declares: the library would read a
                // form-typed one as parameters and refuse it past 8 KiB with an empty 413.
                if (req.path.starts_with("/ipc/")) {
                    req.headers.erase("Content-Type");
                    req.headers.emplace("Content-Type", "application/json");
                }
                with_token = carries_token(req);
                if (!with_token) {
                    req.headers.erase("Connection");
                    req.headers.emplace("Connection", "close");
                }
            });
            ++c->answered;
            if (!ok || closed || last || !with_token || !server.is_running()) return;
            c->trusted = true;
            if (!c->holds_request(kMaxHeldBody)) {
                gate->admit(std::move(c));
                return;
            }
        }
    }

    httplib::Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res) {
        // httplib 0.11 cuts any answer to the request's ranges unchecked: a command's JSON sliced
        // under a 200, a start past the end sent as a length near 2^64, a last byte past the end
        // promised and never sent. Only the asset route honours Range, and it resolves the header
        // itself; the request is httplib's own non-const object, handed to handlers as const.
        const_cast<httplib::Request&>(req).ranges.clear();
        std::string own_origin;
        if (!host_allowed(req, own_origin)) {
            json_answer(res, 403, "forbidden host");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.has_header("Origin") && req.get_header_value("Origin") != own_origin) {
            json_answer(res, 403, "forbidden origin");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (entry_link(req)) {
            if (!constant_time_equal(req.get_param_value("token"), token)) {
                json_answer(res, 401, "unauthorized");
                return httplib::Server::HandlerResponse::Handled;
            }
            res.set_header("Set-Cookie", "qm_token=" + token + "; HttpOnly; SameSite=Strict; Path=/");
            res.set_redirect("/", 302);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!authorised(req)) {
            json_answer(res, 401, "unauthorized");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }

    void ipc(const httplib::Request& req, httplib::Response& res) {
        std::string command = req.matches[1];
        nlohmann::json args = nlohmann::json::object();
        if (!req.body.empty()) {
            // The strict reader bounds nesting depth: a hostile body cannot exhaust the stack.
            auto parsed = json::parse_value(req.body);
            if (parsed) args = std::move(*parsed);
            if (!parsed || !args.is_object()) {
                const char* reason = !parsed ? "the body is not valid JSON" : "the body is not a JSON object";
                error_answer(res, invalid_arg("args", command, reason).error());
                return;
            }
        }
        if (command.starts_with("plugin:")) {
            AppHost* host = options.dispatcher->host();
            std::optional<Result<nlohmann::json>> answer;
            if (host != nullptr) answer = host->shell_command(command, args);
            if (!answer) answer = fail("Command {} not found", command);
            if (*answer) json_answer(res, 200, json::Text(**answer));
            else error_answer(res, answer->error());
            return;
        }
        IpcResult answer = fail("command {} was dropped", command);
        try {
            answer = options.dispatcher->call(std::move(command), std::move(args));
        } catch (const std::future_error&) {
            // The executor shut down before the task ran (the process is exiting).
        }
        if (answer) json_answer(res, 200, *answer);
        else error_answer(res, answer.error());
    }

    void events(const httplib::Request&, httplib::Response& res) {
        auto stream = std::make_shared<EventStream>();
        {
            std::lock_guard lock(streams_mutex);
            if (stopping) {
                json_answer(res, 503, "shutting down");
                return;
            }
            streams.insert(stream);
        }
        stream->push("retry: 1000\n\n");
        const auto id = ui_events::subscribe([stream](const ui_events::Event& e) { stream->push(sse_chunk(e)); });
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider(
            "text/event-stream",
            [stream](std::size_t, httplib::DataSink& sink) {
                std::string chunk;
                {
                    std::unique_lock lock(stream->mutex);
                    stream->cond.wait_for(lock, kKeepAliveComment,
                                          [&] { return !stream->chunks.empty() || stream->closed; });
                    if (!stream->chunks.empty()) {
                        while (!stream->chunks.empty()) {
                            chunk += stream->chunks.front();
                            stream->chunks.pop_front();
                        }
                    } else if (stream->closed) {
                        lock.unlock();
                        sink.done();
                        return true;
                    } else {
                        chunk = ": keep-alive\n\n";
                    }
                }
                return sink.write(chunk.data(), chunk.size());
            },
            [this, id, stream](bool) {
                ui_events::unsubscribe(id);
                stream->close();
                std::lock_guard lock(streams_mutex);
                streams.erase(stream);
            });
    }
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() { stop(); }

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(ServerOptions options) {
    if (options.dispatcher == nullptr) return fail("[Server] no dispatcher");
    auto impl = std::make_unique<Impl>();
    Impl* s = impl.get();
    s->token = options.token.empty() ? random_token_hex() : options.token;
    s->options = std::move(options);
    auto& svr = s->server;
    s->threads = std::make_unique<ConnectionThreads>();
    auto gate = ConnectionGate::start(ConnectionGate::Limits{.idle_limit = kIdleLimit, .max_held_body = kMaxHeldBody}, [s](std::unique_ptr<ClientConnection> c) {
        // A task queue takes copyable jobs.
        auto held = std::make_shared<std::unique_ptr<ClientConnection>>(std::move(c));
        s->threads->enqueue([s, held] { s->serve(std::move(*held)); });
    });
    if (!gate) return std::unexpected(gate.error());
    s->gate = std::move(*gate);
    svr.on_accept = [s](int fd) {
        // An answer written in parts (head, then body) on a kept-alive connection otherwise waits
        // for the client's delayed acknowledgement of the previous answer: 40 ms on a thumbnail.
        const int one = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        s->gate->admit(std::make_unique<ClientConnection>(fd));
    };
    svr.new_task_queue = [] { return new AcceptHandOff(); };
    // What the answers' Keep-Alive header announces.
    svr.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kIdleLimit).count());
    svr.set_keep_alive_max_count(kRequestsPerConnection);
    svr.set_payload_max_length(256u * 1024u * 1024u);
    svr.set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) { return s->guard(req, res); });
    svr.Post(R"(/ipc/(.+))", [s](const httplib::Request& req, httplib::Response& res) { s->ipc(req, res); });
    svr.Get("/events", [s](const httplib::Request& req, httplib::Response& res) { s->events(req, res); });
    svr.Get("/asset", [s](const httplib::Request& req, httplib::Response& res) { answer_asset(s->options.scope, req, res); });
    svr.Get(R"(/.*)", [s](const httplib::Request& req, httplib::Response& res) { answer_ui(s->options.assets, req, res); });
    svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        json_answer(res, 500, what);
    });

    // The library's default also sets SO_REUSEPORT: a second server given the same --port then
    // bound beside this one and took a share of its connections, the token's among them.
    svr.set_socket_options([](socket_t sock) {
        const int yes = 1;
        (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (s->options.port != 0) {
        if (!svr.bind_to_port("127.0.0.1", s->options.port))
            return fail("[Server] cannot bind 127.0.0.1:{}", s->options.port);
        s->port = s->options.port;
    } else {
        s->port = svr.bind_to_any_port("127.0.0.1");
        if (s->port <= 0) return fail("[Server] cannot bind 127.0.0.1");
    }
    if (!svr.widen_backlog(kListenBacklog)) log::warn(kLog, "[Server] listen backlog left at the library's: errno {}", errno);
    s->thread = std::thread([s] {
        // The library's accept loop ends for good at any accept error but EMFILE, closing the
        // socket: the window would then find nothing listening. It is said and bound again.
        while (!s->server.listen_after_bind() && !s->stop_asked.load()) {
            log::error(kLog, "[Server] stopped accepting connections ({}); listening on port {} again",
                       std::strerror(errno), s->port);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (s->stop_asked.load()) break;
            if (!s->server.bind_to_port("127.0.0.1", s->port) || !s->server.widen_backlog(kListenBacklog)) {
                log::error(kLog, "[Server] cannot bind 127.0.0.1:{} again: {}", s->port, std::strerror(errno));
                break;
            }
        }
        s->accept_ended.store(true);
    });
    // listen_after_bind sets the running flag itself; wait for it so stop() never races it.
    for (int i = 0; i < 500 && !svr.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    log::info(kLog, "[Server] listening on 127.0.0.1:{}", s->port);
    return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

int LoopbackServer::port() const { return impl_->port; }
const std::string& LoopbackServer::token() const { return impl_->token; }
std::string LoopbackServer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::string LoopbackServer::entry_url() const { return origin() + "/?token=" + impl_->token; }

void LoopbackServer::stop() {
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    {
        std::lock_guard lock(impl_->streams_mutex);
        impl_->stopping = true;
        for (const auto& s : impl_->streams) s->close();
    }
    impl_->stop_asked.store(true);
    // The library's stop acts only on a running loop; one bound again may start after it.
    while (!impl_->accept_ended.load()) {
        impl_->server.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->gate->stop();
    impl_->threads->shutdown();
}

}  // namespace qm::app
