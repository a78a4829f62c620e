#include "app/server/loopback_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <httplib.h>

#include "app/server/client_connection.hpp"
#include "app/server/connection_gate.hpp"
#include "core/log/logger.hpp"
#include "core/ui_events.hpp"
#include "records/json_reader.hpp"
#include "records/json_writer.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "quillmere_lib::app::loopback_server";

constexpr const char* kCsp =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src 'self'";

constexpr std::size_t kMaxConnectionThreads = 128;
constexpr std::size_t kStartThreads = 4;
// Clients reconnecting in a burst met resets with the library's backlog of 5.
constexpr int kListenBacklog = 1024;
constexpr auto kReadTimeout = std::chrono::seconds(10);
constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr auto kIdleLimit = std::chrono::seconds(10);
constexpr std::size_t kRequestsPerConnection = 100;
constexpr std::size_t kMaxQueuedEvents = 10000;
// Bodies up to this size wait in the connection gate with their head, holding no thread; a
// longer one (a backup restored, a large store saved) is read on a connection thread, by at
// most kMaxLongBodies connections at once and within kLongBodyDeadline, so that clients sending
// their bodies a byte at a time never hold every thread.
constexpr std::size_t kMaxHeldBody = 256 * 1024;
constexpr std::size_t kMaxLongBodies = 16;
constexpr auto kLongBodyDeadline = std::chrono::seconds(60);
constexpr auto kKeepAliveComment = std::chrono::seconds(15);

// Connection threads: an idle thread takes the next connection; when none is idle a
// new one starts (up to the cap). An event stream or a long command therefore holds
// its own thread and never delays the next request.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    ConnectionThreads() {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < kStartThreads; ++i) spawn_locked();
    }

    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(fn));
            if (jobs_.size() > idle_ && threads_.size() < kMaxConnectionThreads) spawn_locked();
        }
        cond_.notify_one();
    }

    ~ConnectionThreads() override { shutdown(); }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            shutdown_ = true;
        }
        cond_.notify_all();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }

private:
    void spawn_locked() {
        threads_.emplace_back([this] { work(); });
    }

    void work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mutex_);
                ++idle_;
                cond_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
                --idle_;
                if (jobs_.empty()) return;  // shut down
                fn = std::move(jobs_.front());
                jobs_.pop_front();
            }
            fn();
        }
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<std::function<void()>> jobs_;
    std::list<std::thread> threads_;
    std::size_t idle_ = 0;
    bool shutdown_ = false;
};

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

// One open /events response: events queue here until the connection thread writes them.
struct EventStream {
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<std::string> chunks;
    bool closed = false;
    bool overflowed = false;

    void push(std::string chunk) {
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            if (chunks.size() >= kMaxQueuedEvents) {
                // A client that stopped reading is dropped rather than buffered without bound.
                overflowed = true;
                closed = true;
            } else {
                chunks.push_back(std::move(chunk));
            }
        }
        cond.notify_one();
    }

    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        cond.notify_all();
    }
};

std::string sse_chunk(const ui_events::Event& e) {
    std::string out = "event: " + e.name + "\n";
    // A data field cannot hold a line break; compact JSON has none, but be safe.
    std::size_t start = 0;
    for (;;) {
        const auto nl = e.data.find('\n', start);
        out += "data: " + e.data.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    out += "\n";
    return out;
}

std::string_view mime_for(const fs::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},     {".png", "image/png"},
        {".gif", "image/gif"},       {".webp", "image/webp"},     {".bmp", "image/bmp"},
        {".tif", "image/tiff"},      {".tiff", "image/tiff"},     {".heic", "image/heic"},
        {".heif", "image/heif"},     {".avif", "image/avif"},     {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},    {".json", "application/json"}, {".txt", "text/plain; charset=utf-8"},
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".mp4", "video/mp4"}, {".mov", "video/quicktime"},
    };
    for (const auto& [e, m] : kTypes) {
        if (e == ext) return m;
    }
    return "application/octet-stream";
}

std::string cookie_value(const httplib::Request& req, std::string_view name) {
    const std::string header = req.get_header_value("Cookie");
    std::string_view rest(header);
    while (!rest.empty()) {
        const auto semi = rest.find(';');
        std::string_view part = rest.substr(0, semi);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
            return std::string(part.substr(name.size() + 1));
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    return {};
}

// What a Range request gets of a file of `size` bytes: one satisfiable range, the whole file
// (no range, an open "bytes=-", or several ranges, which a server may answer whole), or nothing.
struct ByteRange {
    enum class Kind { whole, part, unsatisfiable } kind = Kind::whole;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

ByteRange resolve_range(const httplib::Request& req, std::uint64_t size) {
    if (!req.has_header("Range")) return {};
    httplib::Ranges ranges;
    if (!httplib::detail::parse_range_header(req.get_header_value("Range"), ranges)) return {};
    if (ranges.size() != 1) return {};
    const auto [first, last] = ranges.front();  // -1: not given; never otherwise negative
    if (first < 0 && last < 0) return {};
    if (first < 0) {  // the last `last` bytes
        const auto suffix = static_cast<std::uint64_t>(last);
        if (suffix == 0 || size == 0) return {ByteRange::Kind::unsatisfiable};
        const std::uint64_t n = std::min(suffix, size);
        return {ByteRange::Kind::part, size - n, n};
    }
    const auto start = static_cast<std::uint64_t>(first);
    if (start >= size) return {ByteRange::Kind::unsatisfiable};
    const std::uint64_t end = last < 0 ? size - 1 : std::min(static_cast<std::uint64_t>(last), size - 1);
    return {ByteRange::Kind::part, start, end - start + 1};
}

// The body goes out as its writer made it: a record's key order and float text are its form. It
// goes out uncompressed, through a sized provider (the library compresses only a body it holds):
// on the loopback there is no network to spare, and the library's Brotli, at its highest quality,
// took 0.75 s over the 580 kB of a million-photo library's memories (the query itself 0.1 s).
void json_answer(httplib::Response& res, int status, const json::Text& body) {
    res.status = status;
    if (body.str().empty()) {
        res.set_content("", "application/json");  // nothing to compress
        return;
    }
    auto text = std::make_shared<const std::string>(body.str());
    res.set_content_provider(text->size(), "application/json",
                             [text](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(text->data() + offset, length);
                             });
}

void json_answer(httplib::Response& res, int status, std::string_view error) {
    // The codec's writer: never throws, whatever the text holds.
    json_answer(res, status, json::Text(nlohmann::json(std::string(error))));
}

// A command's error: its text as the body, and its kind in a header, so that the page can tell
// apart what it must answer differently (no file manager to show a file in) without reading
// the text.
void error_answer(httplib::Response& res, const Error& error) {
    res.set_header("X-Error-Kind", std::string(error_code_name(error.code)));
    json_answer(res, 422, error.message);
}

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

    void asset(const httplib::Request& req, httplib::Response& res) {
        if (!req.has_param("path")) {
            json_answer(res, 400, "missing path");
            return;
        }
        const fs::path requested(req.get_param_value("path"));
        auto real = options.scope != nullptr ? options.scope->check(requested) : fail("no asset scope");
        if (!real) {
            // A photo of the library whose file is away is in scope, only not there.
            json_answer(res, real.error().code == ErrorCode::not_found ? 404 : 403, real.error().message);
            return;
        }
        std::error_code ec;
        if (!fs::is_regular_file(*real, ec)) {
            json_answer(res, 404, "not a file");
            return;
        }
        const auto size = fs::file_size(*real, ec);
        if (ec) {
            json_answer(res, 404, "unreadable");
            return;
        }
        auto file = std::make_shared<std::ifstream>(*real, std::ios::binary);
        if (!*file) {
            json_answer(res, 404, "unreadable");
            return;
        }
        res.set_header("Cache-Control", "no-cache");
        res.set_header("X-Content-Type-Options", "nosniff");
        const std::string_view mime = mime_for(*real);
        // A page or drawing from a source folder opened at this origin would run its scripts with
        // the token cookie: it gets the page's policy, sandboxed (no scripts, an origin of its own).
        if (mime.starts_with("text/html") || mime == "image/svg+xml")
            res.set_header("Content-Security-Policy", std::string(kCsp) + "; sandbox");
        const ByteRange range = resolve_range(req, size);
        if (range.kind == ByteRange::Kind::unsatisfiable) {
            res.status = 416;
            res.set_header("Content-Range", fmt::format("bytes */{}", size));
            return;
        }
        const std::uint64_t first = range.kind == ByteRange::Kind::part ? range.first : 0;
        const std::uint64_t count = range.kind == ByteRange::Kind::part ? range.length : size;
        if (range.kind == ByteRange::Kind::part) {
            res.status = 206;
            res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first, first + count - 1, size));
        }
        if (count == 0) {
            res.set_content("", std::string(mime));
            return;
        }
        res.set_content_provider(
            count, std::string(mime),
            [file, first](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                char buf[64 * 1024];
                file->clear();
                file->seekg(static_cast<std::streamoff>(first + offset));
                while (length > 0) {
                    const auto n = std::min(length, sizeof buf);
                    file->read(buf, static_cast<std::streamsize>(n));
                    const auto got = static_cast<std::size_t>(file->gcount());
                    if (got == 0) return false;
                    if (!sink.write(buf, got)) return false;
                    length -= got;
                }
                return true;
            });
    }

    void ui(const httplib::Request& req, httplib::Response& res) {
        const std::string path = req.path == "/" ? std::string("/index.html") : req.path;
        const EmbeddedFile* file = options.assets.find(path);
        if (file == nullptr) {
            json_answer(res, 404, "not found");
            return;
        }
        const bool html = file->mime.starts_with("text/html");
        if (html) {
            res.set_header("Content-Security-Policy", kCsp);
            res.set_header("Cache-Control", "no-cache");
        }
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Vary", "Accept-Encoding");
        const std::string accept = req.get_header_value("Accept-Encoding");
        if (accept.find("gzip") != std::string::npos && file->gz_size > 0) {
            res.set_header("Content-Encoding", "gzip");
            // A sized provider keeps the library from compressing the bytes a second time.
            res.set_content_provider(file->gz_size, std::string(file->mime),
                                     [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         return sink.write(reinterpret_cast<const char*>(file->gz) + offset, length);
                                     });
            return;
        }
        auto plain = inflate_file(*file);
        if (!plain) {
            json_answer(res, 500, plain.error().message);
            return;
        }
        res.set_content(std::move(*plain), std::string(file->mime));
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
    svr.Get("/asset", [s](const httplib::Request& req, httplib::Response& res) { s->asset(req, res); });
    svr.Get(R"(/.*)", [s](const httplib::Request& req, httplib::Response& res) { s->ui(req, res); });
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

std::string random_token_hex() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const auto n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::string ipc_token_from_env_or_random() {
    const char* fixed = std::getenv("QUILLMERE_IPC_TOKEN");
    if (fixed != nullptr && *fixed != '\0') return fixed;
    return random_token_hex();
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace qm::app
