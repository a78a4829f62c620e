/*
 * Runs a real LoopbackServer on a free port over a temporary folder and a dispatcher with a
 * handful of test commands, and checks the answers through httplib clients or, where timing and
 * connection reuse matter, raw sockets. SetUp builds the folders, the scope and the commands
 * before it starts the server, whose options point to all of them; client() and auth() then read
 * the port from it. One command blocks on a shared future until a promise is kept, which lets a
 * test hold requests open. The last two tests need no server: they use a ClientStream over a
 * socketpair and an AssetScope directly.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <httplib.h>

#include "app/server/client_connection.hpp"
#include "app/server/loopback_server.hpp"
#include "core/ui_events.hpp"

namespace fs = std::filesystem;
using namespace qm::app;
using nlohmann::json;

namespace {

// Compresses in a single deflate call with Z_FINISH, which works because the output buffer is
// sized for the worst case first. Adding 16 to MAX_WBITS makes zlib write a gzip header and
// trailer instead of its own format, as Content-Encoding: gzip needs.
std::string gzip(std::string_view text) {
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound depends on the stream's settings, so it has to come after deflateInit2. The
    // unused tail is cut off below by total_out.
    std::string out(deflateBound(&zs, text.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

constexpr std::string_view kIndex = "<!doctype html><title>Quillmere</title><div id=app></div>";
// Must stay above kFiles, which keeps a pointer into this string: variables of one source file are
// initialised in the order they are defined, so the other order would read a string not yet built.
const std::string kIndexGz = gzip(kIndex);
// The two sizes are the compressed length, which goes with the pointer, and the length of the page
// once unpacked.
const EmbeddedFile kFiles[] = {
    {"/index.html", "text/html; charset=utf-8", reinterpret_cast<const unsigned char*>(kIndexGz.data()),
     kIndexGz.size(), kIndex.size()},
};

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's folders;
        // the remove_all after it clears what an earlier process with the same id may have left.
        root_ = fs::temp_directory_path() / ("qm_server_test_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "photos");
        fs::create_directories(root_ / "private");
        write(root_ / "photos" / "a.jpg", "0123456789");
        write(root_ / "private" / "secret.txt", "secret");
        // A path through this link reads as inside photos while its target is in private, which is
        // not a root of the scope. The asset tests use it to tell a check of the written path from
        // a check of the resolved one.
        fs::create_symlink(root_ / "private", root_ / "photos" / "escape");
        scope_.add_root(root_ / "photos");

        // Each job gets a thread of its own, so a blocked slow_test holds up no other command. The
        // threads are detached and nothing joins them, which is why a test has to let its slow
        // commands finish.
        auto spawn = [](Job job) { std::thread(std::move(job)).detach(); };
        dispatcher_ = std::make_unique<Dispatcher>(nullptr, Executors{spawn, spawn});
        dispatcher_->add("notify_ui_ready", [](const CallContext&) -> IpcResult { return json(nullptr); });
        dispatcher_->add("get_db_count", [](const CallContext&) -> IpcResult { return json(42); });
        dispatcher_->add("delete_image", [](const CallContext& c) -> IpcResult {
            auto p = c.arg<std::string>("path");
            if (!p) return std::unexpected(p.error());
            // No code is given here, and such an error goes out with the kind "io", unlike the
            // not_ready one below.
            return qm::fail("删除失败: {}", *p);
        });
        dispatcher_->add_extra("no_file_manager_test", Answer::at_once, [](const CallContext&) -> IpcResult {
            return qm::fail(qm::ErrorCode::not_ready, "No application is registered as handling this file");
        });
        dispatcher_->add_extra("long_answer_test", Answer::at_once, [](const CallContext&) -> IpcResult {
            // As JSON this is 560,001 bytes: 20,000 strings of 27 bytes with their quotes, 19,999
            // commas and two brackets.
            return json(std::vector<std::string>(20'000, "/photos/2024/IMG_0001.jpg"));
        });
        dispatcher_->add_extra("slow_test", Answer::task, [this](const CallContext&) -> IpcResult {
            // Counted before the wait, so a test can tell when its commands are really under way
            // and not merely sent.
            ++slow_started_;
            release_.wait();
            return json("slow");
        });
        auto s = LoopbackServer::start(options("t0k3n"));
        ASSERT_TRUE(s) << s.error().message;
        server_ = std::move(*s);
    }

    void TearDown() override {
        // Comes before stop so that a slow_test still waiting can return. set_value throws when
        // the promise was already kept, so a test that releases the commands itself must leave a
        // fresh promise behind.
        release_promise_.set_value();
        server_->stop();
        fs::remove_all(root_);
    }

    // A server over this fixture's dispatcher and assets; port 0 takes any free one.
    ServerOptions options(std::string token, int port = 0) {
        ServerOptions opts;
        opts.token = std::move(token);
        opts.assets = EmbeddedAssets{kFiles};
        opts.dispatcher = dispatcher_.get();
        opts.scope = &scope_;
        opts.port = port;
        return opts;
    }

    static void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

    httplib::Client client() {
        httplib::Client c("127.0.0.1", server_->port());
        // Twenty seconds without data give an empty result, so a server that hangs fails the
        // ASSERT_TRUE on the answer instead of blocking the run.
        c.set_read_timeout(20);
        return c;
    }
    httplib::Headers auth() const {
        // The Host names the port as well, because a right host name with another port is refused.
        return {{"Authorization", "Bearer t0k3n"}, {"Host", "127.0.0.1:" + std::to_string(server_->port())}};
    }

    fs::path root_;
    qm::service::AssetScope scope_;
    // The server gets plain pointers to the scope and the dispatcher, so both are declared above
    // server_ and outlive it.
    std::unique_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<LoopbackServer> server_;
    std::atomic<int> slow_started_{0};
    std::promise<void> release_promise_;
    // Taken from release_promise_ while the fixture is built, so it must stay below it. It keeps
    // pointing at that first promise even after a test assigns a new one.
    std::shared_future<void> release_ = release_promise_.get_future().share();
};

}  // namespace

TEST_F(ServerTest, TokenLinkSetsTheCookieAndRedirects) {
    auto c = client();
    // httplib does not follow redirects unless told to, so the 302 and its cookie can be seen
    // here.
    auto r = c.Get("/?token=t0k3n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->get_header_value("Location"), "/");
    EXPECT_EQ(r->get_header_value("Set-Cookie"), "qm_token=t0k3n; HttpOnly; SameSite=Strict; Path=/");

    // No Authorization header goes along: the cookie alone must let the request in, and it must be
    // found behind another cookie.
    auto page = c.Get("/", {{"Cookie", "other=1; qm_token=t0k3n"}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, kIndex);
    EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
              "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
              "script-src 'self'; connect-src 'self'");
}

TEST_F(ServerTest, PageIsSentCompressedToClientsThatAcceptIt) {
    httplib::Client c("127.0.0.1", server_->port());
    // Keeps the client from unpacking the body, so the comparison below is with the bytes sent:
    // the embedded gzip data as it is stored.
    c.set_decompress(false);
    auto r = c.Get("/index.html", {{"Authorization", "Bearer t0k3n"}, {"Accept-Encoding", "gzip, deflate"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Encoding"), "gzip");
    EXPECT_EQ(r->body, kIndexGz);
}

// On the loopback nothing is gained by compressing an answer, and the library's Brotli took most
// of a second over a large one: answers go out as written, whatever the client accepts.
TEST_F(ServerTest, AnswersGoOutUncompressedWhateverTheClientAccepts) {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_decompress(false);
    const std::string expected = json(std::vector<std::string>(20'000, "/photos/2024/IMG_0001.jpg")).dump();
    // The empty entry stands for a request to which the test adds no Accept-Encoding at all.
    for (const char* accepted : {"br", "gzip, deflate, br", "gzip", ""}) {
        httplib::Headers headers{{"Authorization", "Bearer t0k3n"}};
        if (*accepted) headers.emplace("Accept-Encoding", accepted);
        auto r = c.Post("/ipc/long_answer_test", headers, "{}", "application/json");
        ASSERT_TRUE(r) << accepted;
        EXPECT_EQ(r->status, 200) << accepted;
        EXPECT_FALSE(r->has_header("Content-Encoding")) << accepted;
        EXPECT_EQ(r->body, expected) << accepted;
        // Errors take the same way out as results, so they are checked for compression too.
        auto refused = c.Post("/ipc/delete_image", headers, R"({"path":"/x.jpg"})", "application/json");
        ASSERT_TRUE(refused) << accepted;
        EXPECT_EQ(refused->status, 422);
        EXPECT_FALSE(refused->has_header("Content-Encoding")) << accepted;
        EXPECT_EQ(refused->body, R"("删除失败: /x.jpg")");
    }
}

TEST_F(ServerTest, RefusesWithoutTokenOrFromElsewhere) {
    const std::string port = std::to_string(server_->port());
    struct Case { httplib::Headers headers; std::string path; int status; const char* why; };
    const Case cases[] = {
        {{}, "/", 401, "no token"},
        {{}, "/?token=wrong", 401, "wrong token in the link"},
        {{{"Authorization", "Bearer wrong"}}, "/", 401, "wrong bearer"},
        {{{"Cookie", "qm_token=t0k3"}}, "/", 401, "cookie with a prefix of the token"},
        {{{"Authorization", "Bearer t0k3n"}, {"Host", "evil.example:" + port}}, "/", 403, "foreign host"},
        {{{"Authorization", "Bearer t0k3n"}, {"Host", "127.0.0.1:1"}}, "/", 403, "another port"},
        {{{"Authorization", "Bearer t0k3n"}, {"Origin", "http://evil.example"}}, "/", 403, "foreign origin"},
        {{{"Authorization", "Bearer t0k3n"}, {"Origin", "http://localhost:" + port}}, "/", 403,
         "origin of the other host name"},
        {{{"Authorization", "Bearer t0k3n"}, {"Origin", "http://127.0.0.1:" + port}}, "/", 200, "own origin"},
        {{{"Authorization", "Bearer t0k3n"}, {"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}},
         "/", 200, "localhost with its own origin"},
    };
    for (const auto& c : cases) {
        auto cl = client();
        auto r = cl.Get(c.path.c_str(), c.headers);
        ASSERT_TRUE(r) << c.why;
        EXPECT_EQ(r->status, c.status) << c.why;
    }
    auto cl = client();
    // The same holds for commands: without a token this one is refused and its 42 is not given
    // out.
    auto ipc = cl.Post("/ipc/get_db_count", "{}", "application/json");
    ASSERT_TRUE(ipc);
    EXPECT_EQ(ipc->status, 401);
}

TEST_F(ServerTest, HoldsItsPortAlone) {
    const int port = server_->port();
    auto second = LoopbackServer::start(options("other", port));
    EXPECT_FALSE(second) << "a second server on the same port would take a share of its connections";
    // Reached when the expectation above has failed: the unwanted server is stopped before the
    // fixture is torn down under it.
    if (second) (*second)->stop();

    // Nor can any other socket of this user join it.
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    const int yes = 1;
    // On Linux several sockets of one user can share a port if all of them set SO_REUSEPORT. With
    // the option set on this side, a failing bind shows that the server's own socket did not set
    // it.
    ASSERT_EQ(::setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(sock);

    auto cl = client();
    auto r = cl.Post("/ipc/get_db_count", auth(), "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << "the first server still answers";
}

// The listening socket of this process on `port`, found among its descriptors.
int listening_socket_on(int port) {
    // Starts above the three standard streams and simply tries each number. getsockopt fails on
    // closed descriptors and on files, which skips them, and a connected socket reports 0 for
    // SO_ACCEPTCONN. The port then picks out the server's socket; -1 means that none was found.
    for (int fd = 3; fd < 4096; ++fd) {
        int listening = 0;
        socklen_t len = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) continue;
        sockaddr_in addr{};
        socklen_t alen = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) == 0 && ntohs(addr.sin_port) == port) return fd;
    }
    return -1;
}

TEST_F(ServerTest, AnAcceptErrorLeavesTheServerListening) {
    const int fd = listening_socket_on(server_->port());
    ASSERT_GE(fd, 0);
    // The accept under way fails (EINVAL), which ends the library's accept loop for good.
    ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
    bool answered = false;
    // Reopening takes a moment, in which a connection may be refused. Each round uses a new client
    // and pauses 20 ms after a failure, for at most 100 rounds, and only a full answer of 42 ends
    // the loop early.
    for (int i = 0; i < 100 && !answered; ++i) {
        auto cl = client();
        cl.set_connection_timeout(1);
        auto r = cl.Post("/ipc/get_db_count", auth(), "{}", "application/json");
        answered = r && r->status == 200 && r->body == "42";
        if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(answered) << "listening again on the same port";
}

TEST_F(ServerTest, CommandsAnswerResultsAndErrorTexts) {
    struct Case { std::string command; std::string body; int status; std::string answer; const char* why; };
    // Errors are JSON too, so the expected texts keep their quotes inside the raw strings. A body
    // that cannot be read is refused under the argument name `args`, while a missing key is
    // refused under its own name, here `path`. An unknown command and one that is known but not
    // registered here give the same kind of text. In the last row the brackets balance, so it is
    // the depth of 200,000 and not a syntax slip that has the body refused.
    const Case cases[] = {
        {"get_db_count", "", 200, "42", "empty body counts as {}"},
        {"get_db_count", "{}", 200, "42", "no arguments"},
        {"notify_ui_ready", "{}", 200, "null", "null result"},
        {"delete_image", R"({"path":"/x"})", 422, R"("删除失败: /x")", "command error"},
        {"delete_image", "{}", 422,
         R"("invalid args `path` for command `delete_image`: command delete_image missing required key path")",
         "missing argument"},
        {"search", "{}", 422, R"("Command search not found")", "table command not yet served"},
        {"Search", "{}", 422, R"("Command Search not found")", "no command"},
        {"get_db_count", "{not json", 422,
         R"("invalid args `args` for command `get_db_count`: the body is not valid JSON")", "unreadable body"},
        {"get_db_count", "[1]", 422,
         R"("invalid args `args` for command `get_db_count`: the body is not a JSON object")", "not an object"},
        {"plugin:window|minimize", "{}", 422, R"("Command plugin:window|minimize not found")",
         "shell command without a shell"},
        {"get_db_count", R"({"a":)" + std::string(200000, '[') + std::string(200000, ']') + "}", 422,
         R"("invalid args `args` for command `get_db_count`: the body is not valid JSON")",
         "nesting beyond the reader's depth limit is refused, not a stack overflow"},
    };
    for (const auto& c : cases) {
        auto cl = client();
        auto r = cl.Post(("/ipc/" + c.command).c_str(), auth(), c.body, "application/json");
        ASSERT_TRUE(r) << c.why;
        EXPECT_EQ(r->status, c.status) << c.why;
        EXPECT_EQ(r->body, c.answer) << c.why;
    }
}

TEST_F(ServerTest, ACommandBodyIsReadAsJsonWhateverTypeItDeclares) {
    // Past 8 KiB a form-typed body was refused by the library with an empty 413.
    const std::string long_path = "/" + std::string(9000, 'p');
    // delete_image repeats its path in the error, so this text shows that all 9,001 characters
    // arrived and were read as JSON. A body cut short would give the "not valid JSON" answer
    // instead.
    const std::string ran = "\"删除失败: " + long_path + "\"";
    // The text of a real form starts with "a=", which no JSON value does. It gets the same 422 as
    // other unreadable bodies, whatever its length.
    const std::string not_json = R"("invalid args `args` for command `delete_image`: the body is not valid JSON")";
    struct Case { std::string body; const char* type; int status; std::string answer; const char* why; };
    const Case cases[] = {
        {R"({"path":")" + long_path + R"("})", "application/x-www-form-urlencoded", 422, ran, "a long form-typed object"},
        {R"({"path":"/x"})", "application/x-www-form-urlencoded", 422, R"("删除失败: /x")", "a short one"},
        {R"({"path":")" + long_path + R"("})", "text/plain", 422, ran, "plain text"},
        {"a=" + std::string(9000, 'b'), "application/x-www-form-urlencoded", 422, not_json, "a real form past 8 KiB"},
    };
    for (const auto& c : cases) {
        auto cl = client();
        auto r = cl.Post("/ipc/delete_image", auth(), c.body, c.type);
        ASSERT_TRUE(r) << c.why;
        EXPECT_EQ(r->status, c.status) << c.why;
        EXPECT_EQ(r->body, c.answer) << c.why;
    }
}

TEST_F(ServerTest, ACommandErrorCarriesItsKindBesideItsText) {
    struct Case { std::string command; std::string body; std::string kind; std::string answer; const char* why; };
    // The first command fails with a code of its own, not_ready. delete_image gives just a text,
    // and in the other two rows no handler runs. Those three share the kind "io", so the page has
    // to go by the text to tell them apart.
    const Case cases[] = {
        {"no_file_manager_test", "{}", "not_ready", R"("No application is registered as handling this file")",
         "the kind the page answers by saying where the file is"},
        {"delete_image", R"({"path":"/x"})", "io", R"("删除失败: /x")", "an error without a kind of its own"},
        {"get_db_count", "[1]", "io",
         R"("invalid args `args` for command `get_db_count`: the body is not a JSON object")", "an unreadable body"},
        {"Search", "{}", "io", R"("Command Search not found")", "no command"},
    };
    for (const auto& c : cases) {
        auto cl = client();
        auto r = cl.Post(("/ipc/" + c.command).c_str(), auth(), c.body, "application/json");
        ASSERT_TRUE(r) << c.why;
        EXPECT_EQ(r->status, 422) << c.why;
        EXPECT_EQ(r->get_header_value("X-Error-Kind"), c.kind) << c.why;
        EXPECT_EQ(r->body, c.answer) << c.why;
    }
    auto cl = client();
    auto ok = cl.Post("/ipc/get_db_count", auth(), "{}", "application/json");
    ASSERT_TRUE(ok);
    // The page can take the mere presence of the header as the sign of an error, so a result must
    // go out without it.
    EXPECT_FALSE(ok->has_header("X-Error-Kind")) << "an answer is no error";
}

TEST_F(ServerTest, AssetsOnlyInsideTheScopeAfterResolvingLinks) {
    const std::string inside = (root_ / "photos" / "a.jpg").string();
    struct Case { std::string path; int status; const char* why; };
    // A missing file gives 404 only inside the scope; outside it the answer is 403 whether or not
    // the file exists, so a client learns nothing about other folders. The rows with a NUL pass a
    // length to std::string, because the constructor without one would stop at the NUL and test a
    // plain path instead.
    const Case cases[] = {
        {inside, 200, "a photo in a source folder"},
        {(root_ / "photos" / ".." / "private" / "secret.txt").string(), 403, "dot-dot out of the root"},
        {(root_ / "photos" / "escape" / "secret.txt").string(), 403, "link out of the root"},
        {(root_ / "private" / "secret.txt").string(), 403, "outside"},
        {"photos/a.jpg", 403, "relative path"},
        {(root_ / "photos" / "missing.jpg").string(), 404, "a missing file in scope is only away"},
        {(root_ / "private" / "missing.jpg").string(), 403, "a missing file outside says nothing more"},
        {(root_ / "photos" / ".." / "private" / "missing.jpg").string(), 403, "nor one reached by dot-dot"},
        {inside + std::string("\0.txt", 5), 403, "a NUL names no file: not the file before it"},
        {inside + std::string("\0/../../private/secret.txt", 26), 403, "a NUL before a way out"},
        {(root_ / "photos").string() + std::string("\0", 1), 403, "a NUL after the root"},
    };
    for (const auto& c : cases) {
        auto cl = client();
        // Encoding turns a NUL into %00 and keeps separators inside the value, so the server gets
        // the exact path of the row. The mbust parameter beside it must not change the outcome.
        auto r = cl.Get(("/asset?path=" + httplib::detail::encode_query_param(c.path) + "&mbust=3").c_str(), auth());
        ASSERT_TRUE(r) << c.why;
        EXPECT_EQ(r->status, c.status) << c.why;
        if (c.status == 200) {
            EXPECT_EQ(r->body, "0123456789");
            EXPECT_EQ(r->get_header_value("Content-Type"), "image/jpeg");
        }
    }
    auto headers = auth();
    // Both ends of a range are included, so 2-5 is the four bytes "2345".
    headers.emplace("Range", "bytes=2-5");
    auto cl = client();
    auto r = cl.Get(("/asset?path=" + httplib::detail::encode_query_param(inside)).c_str(), headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(r->body, "2345");
}

TEST_F(ServerTest, IndexedPhotoBehindAFolderLinkIsServedAndNothingElseThere) {
    // The walk follows photos/escape into private/: the photo it indexed there is the library's.
    write(root_ / "private" / "shot.jpg", "shot bytes");
    const std::string shot = (root_ / "photos" / "escape" / "shot.jpg").string();
    // The rule compares the path as it goes through the link, not the target in private. The
    // string is captured by value because scope_ belongs to the fixture and outlives this
    // function's locals.
    scope_.set_library_photo([shot](const fs::path& p) { return p.string() == shot; });
    struct Case { std::string path; int status; const char* why; };
    const Case cases[] = {
        {shot, 200, "the indexed photo"},
        {(root_ / "photos" / "escape" / "secret.txt").string(), 403, "a file beside it"},
    };
    for (const auto& c : cases) {
        auto cl = client();
        auto r = cl.Get(("/asset?path=" + httplib::detail::encode_query_param(c.path) + "&mbust=1").c_str(), auth());
        ASSERT_TRUE(r) << c.why;
        EXPECT_EQ(r->status, c.status) << c.why;
        if (c.status == 200) {
            EXPECT_EQ(r->body, "shot bytes");
        }
    }
}

TEST_F(ServerTest, AssetRangesStayWithinTheFile) {
    // a.jpg holds the ten bytes "0123456789".
    struct Case { std::string range; int status; std::string content_range; std::string body; const char* why; };
    const Case cases[] = {
        {"bytes=2-5", 206, "bytes 2-5/10", "2345", "inside the file"},
        {"bytes=9-", 206, "bytes 9-9/10", "9", "open end on the last byte"},
        {"bytes=-3", 206, "bytes 7-9/10", "789", "the last three bytes"},
        {"bytes=-20", 206, "bytes 0-9/10", "0123456789", "a suffix longer than the file is the file"},
        {"bytes=0-99999999999999", 206, "bytes 0-9/10", "0123456789", "a last byte past the end is the end"},
        {"bytes=-0", 416, "bytes */10", "", "an empty suffix"},
        {"bytes=10-", 416, "bytes */10", "", "a start at the end"},
        {"bytes=20-", 416, "bytes */10", "", "a start past the end"},
        {"bytes=99999999999999-", 416, "bytes */10", "", "a start far past the end"},
        {"bytes=0-1,3-4", 200, "", "0123456789", "several ranges: the whole file"},
        {"bytes=5-2", 416, "", "", "a range that ends before it starts"},
        {"bytes=99999999999999999999999-", 416, "", "", "a number beyond 64 bits"},
    };
    const std::string url = "/asset?path=" + httplib::detail::encode_query_param((root_ / "photos" / "a.jpg").string());
    for (const auto& c : cases) {
        auto headers = auth();
        headers.emplace("Range", c.range);
        auto cl = client();
        auto r = cl.Get(url.c_str(), headers);
        ASSERT_TRUE(r) << c.why << ": the connection broke";
        EXPECT_EQ(r->status, c.status) << c.why;
        // get_header_value gives an empty string for a header that is not there, so an empty entry
        // in the table means no Content-Range.
        EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range) << c.why;
        EXPECT_EQ(r->body, c.body) << c.why;
        // The length has to be that of the part sent, not of the file: 4 for bytes=2-5, and 10
        // when the whole file goes out.
        if (c.status != 416) EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(c.body.size())) << c.why;
    }
    // With a size of 0 even the first position is already the end, so "bytes=0-", which fits a
    // file of one byte or more, is refused here.
    write(root_ / "photos" / "empty.jpg", "");
    auto headers = auth();
    headers.emplace("Range", "bytes=0-");
    auto cl = client();
    auto r = cl.Get(("/asset?path=" + httplib::detail::encode_query_param((root_ / "photos" / "empty.jpg").string())).c_str(),
                    headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 416) << "no range of an empty file is satisfiable";
    EXPECT_EQ(r->get_header_value("Content-Range"), "bytes */0");
}

// A page or drawing in a source folder opened at the server's own origin would run its scripts
// with the token cookie: such a document comes with the page's policy, sandboxed.
TEST_F(ServerTest, AssetDocumentsRunNoScriptAtTheServersOrigin) {
    write(root_ / "photos" / "page.html", "<script>fetch('/ipc/clear_all_index',{method:'POST'})</script>");
    write(root_ / "photos" / "drawing.svg", "<svg xmlns='http://www.w3.org/2000/svg'><script>1</script></svg>");
    // This is the page's own policy, as TokenLinkSetsTheCookieAndRedirects expects it, with ";
    // sandbox" added; a change to the policy has to be made in both tests. A bare sandbox turns
    // scripts off and gives the document an origin of its own, so a request from it does not count
    // as the server's.
    const std::string sandboxed = std::string(
        "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
        "connect-src 'self'; sandbox");
    struct Case { const char* name; std::string policy; const char* why; };
    const Case cases[] = {
        {"page.html", sandboxed, "an HTML file"},
        {"drawing.svg", sandboxed, "an SVG drawing is a document too"},
        {"a.jpg", "", "a photo is no document"},
    };
    for (const auto& c : cases) {
        auto cl = client();
        auto r = cl.Get(("/asset?path=" + httplib::detail::encode_query_param((root_ / "photos" / c.name).string())).c_str(),
                        auth());
        ASSERT_TRUE(r) << c.why;
        EXPECT_EQ(r->status, 200) << c.why;
        EXPECT_EQ(r->get_header_value("Content-Security-Policy"), c.policy) << c.why;
        // Wanted for the photo too: without it a browser may guess a type from the content, and a
        // file named .jpg that holds HTML could be taken for a page.
        EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << c.why;
    }
}

TEST_F(ServerTest, RangeHeaderLeavesOtherAnswersWhole) {
    auto headers = auth();
    // One byte is the smallest range there is, so an answer that wrongly obeyed it would be easy
    // to see: "42" would come back as "4". The statuses must stay as they are too, with no 206 in
    // place of 200, 403 or 422.
    headers.emplace("Range", "bytes=0-0");
    struct Case { std::string method, path, body; int status; std::string answer; const char* why; };
    const Case cases[] = {
        {"POST", "/ipc/get_db_count", "{}", 200, "42", "a command's answer"},
        {"POST", "/ipc/delete_image", R"({"path":"/x"})", 422, R"("删除失败: /x")", "a command's error"},
        {"GET", "/asset?path=%2Fnowhere", "", 403, R"("路径不在允许的范围内: /nowhere")", "a refused asset"},
        {"GET", "/index.html", "", 200, std::string(kIndex), "the page"},
    };
    for (const auto& c : cases) {
        auto cl = client();
        auto r = c.method == "POST" ? cl.Post(c.path.c_str(), headers, c.body, "application/json")
                                    : cl.Get(c.path.c_str(), headers);
        ASSERT_TRUE(r) << c.why;
        EXPECT_EQ(r->status, c.status) << c.why;
        EXPECT_EQ(r->body, c.answer) << c.why;
        EXPECT_FALSE(r->has_header("Content-Range")) << c.why;
    }
}

TEST_F(ServerTest, EventStreamDeliversEmittedEvents) {
    std::promise<std::string> got;
    auto got_future = got.get_future();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        auto cl = client();
        std::string buffer;
        cl.Get("/events", auth(), [&](const char* data, size_t len) {
            // The stream arrives in pieces that can end anywhere, so they are collected and
            // searched as a whole. The blank line is looked for after the event's name, because
            // one that ends an earlier event would say nothing about this one.
            buffer.append(data, len);
            if (buffer.find("event: embed-progress") != std::string::npos && buffer.find("\n\n", buffer.find("event: embed-progress")) != std::string::npos) {
                // A promise can be kept only once, and a second set_value would throw, so the flag
                // lets just the first complete event through. Returning false then makes the
                // client drop the connection, which ends Get and the thread.
                if (!done.exchange(true)) got.set_value(buffer);
                return false;
            }
            return true;
        });
    });
    // The stream subscribes when the request arrives; emit until it is seen.
    for (int i = 0; i < 200 && got_future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i)
        qm::ui_events::emit("embed-progress", json{{"is_running", false}, {"db_count", 3}});
    ASSERT_EQ(got_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto text = got_future.get();
    // The keys come out as db_count, is_running although they were emitted the other way round:
    // nlohmann::json keeps an object's keys sorted.
    EXPECT_NE(text.find("event: embed-progress\ndata: {\"db_count\":3,\"is_running\":false}\n\n"), std::string::npos);
    reader.join();
}

TEST_F(ServerTest, SeventhRequestAnswersWhileAStreamAndSixSlowCommandsHoldConnections) {
    std::atomic<bool> stop_stream{false};
    std::thread stream([&] {
        auto cl = client();
        // The callback runs only when data arrives, so a change of the flag goes unnoticed until
        // the next event reaches the stream.
        cl.Get("/events", auth(), [&](const char*, size_t) { return !stop_stream.load(); });
    });
    std::vector<std::thread> slow;
    for (int i = 0; i < 6; ++i) {
        slow.emplace_back([&] {
            auto cl = client();
            auto r = cl.Post("/ipc/slow_test", auth(), "{}", "application/json");
            EXPECT_TRUE(r && r->status == 200 && r->body == "\"slow\"");
        });
    }
    // Waits up to ten seconds (400 times 25 ms) for all six to be inside the command. Without this
    // the request below might be answered before the connections were really taken.
    for (int i = 0; i < 400 && slow_started_.load() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(slow_started_.load(), 6);
    auto cl = client();
    auto r = cl.Post("/ipc/get_db_count", auth(), "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "42");
    // Lets the six waiting commands return. release_ belongs to this promise, so it stays ready
    // after the promise is replaced on the next line.
    release_promise_.set_value();
    release_promise_ = std::promise<void>();  // TearDown sets the fresh one
    for (auto& t : slow) t.join();
    stop_stream = true;
    // Any event would do: it makes the stream's callback run once more, see the flag and return
    // false. Without it the join below would wait for an event that may not come.
    qm::ui_events::emit("wake", json(nullptr));
    stream.join();
}

namespace {

// What a raw client gets back on one connection: every byte until the server closes it, or until
// `within` passes (then `closed` is false).
struct RawExchange {
    // Holds the answers to all requests of the connection, one after the other.
    std::string answer;
    bool closed = false;
};
// Writes each string, pauses 100 ms after it, then reads until the end. The pauses give the server
// time to answer one request before the next is sent, and they count towards `within`. If the
// connection cannot be made, the result is empty and not closed.
RawExchange raw_exchange(int port, const std::vector<std::string>& sends, std::chrono::milliseconds within) {
    RawExchange out;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return out;
    }
    const auto end = std::chrono::steady_clock::now() + within;
    for (const auto& bytes : sends) {
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (;;) {
        // The time left is worked out anew each round, so data that keeps coming cannot push the
        // end further away.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        // Both an end of stream (0) and an error such as a reset (-1) mean that the server gave
        // the connection up.
        if (n <= 0) {
            out.closed = true;
            break;
        }
        out.answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Counts status lines, which works as long as no body contains the text "HTTP/1.1 ".
std::size_t answers_in(const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1)) ++n;
    return n;
}

}  // namespace

TEST_F(ServerTest, OnlyRequestsWithTheTokenKeepTheirConnectionOpen) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
    const std::string with_token = "POST /ipc/get_db_count HTTP/1.1\r\n" + host +
                                   "Authorization: Bearer t0k3n\r\nContent-Length: 2\r\n\r\n{}";
    // The same request less its Authorization line, so the token is the one difference between the
    // connections kept and closed.
    const std::string without = "POST /ipc/get_db_count HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}";

    // Two requests with the token, the second after the first was answered and the connection
    // waited between them: both answered, the connection still open.
    const auto kept = raw_exchange(server_->port(), {with_token, with_token}, std::chrono::milliseconds(1500));
    EXPECT_EQ(answers_in(kept.answer), 2u) << kept.answer;
    EXPECT_FALSE(kept.closed);
    // Two in one write (pipelined) are both answered too.
    const auto piped = raw_exchange(server_->port(), {with_token + with_token}, std::chrono::milliseconds(1500));
    EXPECT_EQ(answers_in(piped.answer), 2u) << piped.answer;

    // Without the token: one refusal, then the connection is closed.
    const auto refused = raw_exchange(server_->port(), {without, without}, std::chrono::milliseconds(3000));
    // The second request was sent as well, so one answer together with a close shows that the
    // server did not read on after refusing the first. Writing to a connection the server has
    // closed just fails: MSG_NOSIGNAL prevents the signal that would end the process.
    EXPECT_TRUE(refused.answer.starts_with("HTTP/1.1 401")) << refused.answer;
    EXPECT_EQ(answers_in(refused.answer), 1u) << refused.answer;
    EXPECT_TRUE(refused.closed);
}

TEST_F(ServerTest, PageRequestAnswersWhileManyClientsTrickleTheirHeads) {
    // More trickling clients than there are connection threads: none of them holds one.
    std::vector<int> slow;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 140; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::send(fd, "G", 1, MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    // A second byte from every client makes the heads grow without completing them: after "GE"
    // there is still no blank line, so none of the 140 becomes a request.
    for (int fd : slow) ::send(fd, "E", 1, MSG_NOSIGNAL);
    auto cl = client();
    // Shorter than the fixture's 20 seconds, so that a request stuck behind the slow clients fails
    // here instead of being answered late.
    cl.set_read_timeout(3);
    const auto began = std::chrono::steady_clock::now();
    auto r = cl.Post("/ipc/get_db_count", auth(), "{}", "application/json");
    ASSERT_TRUE(r) << "no answer beside 140 trickling clients";
    EXPECT_EQ(r->body, "42");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
    for (int fd : slow) ::close(fd);
}

// Clients with the token that send their bodies a byte at a time: short bodies wait in the gate
// (no thread each), long ones take one of a few places and the rest are refused at once, so the
// page's own request is answered beside them.
TEST_F(ServerTest, PageRequestAnswersWhileTokenedClientsTrickleTheirBodies) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\nAuthorization: Bearer t0k3n\r\n";
    // Sends a whole, valid head with the token and the first byte of its body, then leaves the
    // rest out. The announced length therefore decides where the server has to wait for it.
    const auto open_with = [&](std::size_t body_length) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const std::string head = "POST /ipc/get_db_count HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" +
                                 "Content-Length: " + std::to_string(body_length) + "\r\n\r\n{";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        return fd;
    };
    std::vector<int> slow;
    for (int i = 0; i < 140; ++i) slow.push_back(open_with(100));             // held by the gate
    for (int i = 0; i < 24; ++i) slow.push_back(open_with(4 * 1024 * 1024));  // read on threads, a few at once
    // One more byte each: the short bodies now have 2 of 100 and the long ones 2 of 4,194,304, so
    // all are still moving but none is near its end.
    for (int fd : slow) ::send(fd, " ", 1, MSG_NOSIGNAL);
    auto cl = client();
    cl.set_read_timeout(3);
    const auto began = std::chrono::steady_clock::now();
    auto r = cl.Post("/ipc/get_db_count", auth(), "{}", "application/json");
    ASSERT_TRUE(r) << "no answer beside 164 clients trickling their bodies";
    EXPECT_EQ(r->body, "42");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
    // The long bodies past the few places are answered busy and closed, not left waiting.
    std::size_t busy = 0;
    // The first 140 entries are the short bodies; the 24 long ones follow from index 140.
    for (std::size_t i = 140; i < slow.size(); ++i) {
        pollfd p{slow[i], POLLIN, 0};
        // A client whose body is still being read has nothing to receive, so the wait runs out
        // after half a second and it is not counted as busy.
        if (::poll(&p, 1, 500) <= 0) continue;
        char buf[256] = {};
        // Reading one byte less than the buffer holds leaves a zero at the end, which string_view
        // needs to find the length.
        if (::recv(slow[i], buf, sizeof buf - 1, MSG_DONTWAIT) > 0 && std::string_view(buf).starts_with("HTTP/1.1 503")) ++busy;
    }
    // Leaves room for up to 16 long bodies being read at once, so at least 8 of the 24 must have
    // been refused. Raising the number of places above 16 would need more clients here.
    EXPECT_GE(busy, 24u - 16u);
    for (int fd : slow) ::close(fd);
}

TEST(ClientStream, AReadDeadlineEndsABodyTrickledWithinEveryReadTimeout) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    qm::app::ClientConnection c(fds[0]);
    // Each single read may take a second, but the whole has to end 300 ms from now. A byte every
    // 50 ms keeps every read well within its own timeout, so about six bytes get through before
    // the deadline ends the loop.
    qm::app::ClientStream strm(c, std::chrono::milliseconds(1000), std::chrono::milliseconds(1000),
                               qm::app::ClientStream::Clock::now() + std::chrono::milliseconds(300));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop) {
            ::send(fds[1], "x", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto began = std::chrono::steady_clock::now();
    char ch;
    std::size_t got = 0;
    while (strm.read(&ch, 1) == 1) ++got;
    const auto took = std::chrono::steady_clock::now() - began;
    // The time is taken before this, so stopping the writer does not count. The thread is joined
    // before its descriptor is closed, or it might write to a number already in use for something
    // else.
    stop = true;
    trickle.join();
    ::close(fds[1]);
    EXPECT_GT(got, 0u) << "bytes before the deadline are read";
    EXPECT_LT(took, std::chrono::milliseconds(900)) << "the deadline, not the read timeout, ended it";
}

TEST(AssetScopeTest, DialogPathsAndSaveTargets) {
    const fs::path root = fs::temp_directory_path() / ("qm_scope_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "picked");
    fs::create_directories(root / "other");
    std::ofstream(root / "picked" / "a.jpg") << "x";
    std::ofstream(root / "other" / "b.jpg") << "y";
    qm::service::AssetScope scope;
    EXPECT_FALSE(scope.check(root / "picked" / "a.jpg")) << "nothing allowed yet";
    scope.allow_dialog_path(root / "picked");
    // The file does not exist yet and the path goes through "..": what is allowed is the resolved
    // other/backup.json and nothing else in that folder, as the rows on b.jpg and other.json
    // check.
    scope.allow_dialog_path(root / "picked" / ".." / "other" / "backup.json");  // a save target
    struct Case { fs::path path; bool existing; bool allowed; const char* why; };
    // `existing` picks the method: check for a file to be read, check_new_file for a name to be
    // written. The NUL rows give their full lengths, 6 and 17, so that the text behind the NUL
    // stays in the path.
    const Case cases[] = {
        {root / "picked" / "a.jpg", true, true, "inside a chosen folder"},
        {root / "other" / "b.jpg", true, false, "beside the save target"},
        {root / "other" / "backup.json", false, true, "the chosen save target"},
        {root / "other" / "other.json", false, false, "another new file"},
        {root / "picked" / "new.json", false, true, "a new file in a chosen folder"},
        {root / "picked" / ".." / "other" / "x.json", false, false, "dot-dot out of the folder"},
        {root / "picked" / std::string("a.jpg\0", 6), true, false, "a NUL after an allowed file"},
        {root / "picked" / std::string("new.json\0/../../x", 17), false, false, "a NUL in a new file's name"},
    };
    for (const auto& c : cases) {
        auto r = c.existing ? scope.check(c.path) : scope.check_new_file(c.path);
        EXPECT_EQ(r.has_value(), c.allowed) << c.why;
    }
    // The name lies in a chosen folder, but writing to it would follow the link and overwrite
    // other/b.jpg, which was not allowed.
    fs::create_symlink(root / "other" / "b.jpg", root / "picked" / "link.json");
    EXPECT_FALSE(scope.check_new_file(root / "picked" / "link.json")) << "a link as the save name";
    fs::remove_all(root);
}
