/*
 * Puts one end of a socketpair into a ConnectionGate and plays the client on the other, so the
 * gate is tested with no server behind it. A connection the gate lets through comes back by the
 * callback given to start, which files it in ready_ under mutex_ and wakes ready_count. One it
 * gives up shows as a close on the client's end, which closed_within looks for. Each test calls
 * start before connect, because connect hands its connection to gate_.
 */
#include <cerrno>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/server/connection_gate.hpp"

using namespace qm::app;
using namespace std::chrono_literals;

namespace {

// The client end of a connection the gate watches (the server end is a socketpair's other half).
struct GateClient {
    int fd = -1;
    // Closes the descriptor, so a copied client would close it twice. connect returns a temporary
    // that is built in place, without a copy.
    ~GateClient() {
        if (fd >= 0) ::close(fd);
    }
    void send(std::string_view bytes) const { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    // Whether the gate closed the other end within `within`.
    bool closed_within(std::chrono::milliseconds within) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
        // A close with bytes still unread on the server's side arrives as a reset, not an end of stream.
        char c;
        // A byte of data gives n == 1, which counts as still open, and that byte is then consumed.
        const auto n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
};

class GateTest : public ::testing::Test {
protected:
    void start(ConnectionGate::Limits limits) {
        auto g = ConnectionGate::start(limits, [this](std::unique_ptr<ClientConnection> c) {
            std::lock_guard lock(mutex_);
            ready_.push_back(std::move(c));
            cond_.notify_all();
        });
        ASSERT_TRUE(g) << g.error().message;
        gate_ = std::move(*g);
    }

    GateClient connect(bool trusted = false) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        auto c = std::make_unique<ClientConnection>(fds[0]);
        // Set before admit, since the pointer is moved away there.
        c->trusted = trusted;
        gate_->admit(std::move(c));
        return GateClient{fds[1]};
    }

    std::size_t ready_count(std::size_t at_least, std::chrono::milliseconds within) {
        std::unique_lock lock(mutex_);
        // Returns as soon as the count is reached, otherwise after the whole window, so a check
        // that nothing arrived lasts the full `within`.
        cond_.wait_for(lock, within, [&] { return ready_.size() >= at_least; });
        return ready_.size();
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::unique_ptr<ClientConnection>> ready_;
    // Declared last so that it is destroyed first: its callback uses the mutex, the condition and
    // the vector above.
    std::unique_ptr<ConnectionGate> gate_;
};

}  // namespace

TEST_F(GateTest, AHeadInPiecesGoesOnWholeOnceItsBlankLineArrives) {
    start({});
    const auto client = connect();
    const std::string head = "POST /ipc/x HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}";
    client.send(head.substr(0, 10));
    std::this_thread::sleep_for(50ms);
    // These 20 characters end between the CR and the LF of the Host line, so the gate also has to
    // join a line break split over two reads.
    client.send(head.substr(10, 20));
    EXPECT_EQ(ready_count(1, 300ms), 0u) << "no blank line yet";
    client.send(head.substr(30));
    ASSERT_EQ(ready_count(1, 3s), 1u);
    EXPECT_EQ(ready_.front()->unread(), head) << "every byte read while waiting is handed on";
}

// A body the head announces waits in the gate with it (no thread is held while it trickles in),
// under the same deadline; a long body, or one of unknown length, goes on with the head.
TEST_F(GateTest, AShortBodyWaitsWithItsHeadAndALongOneGoesOnWithTheHead) {
    start({.head_deadline = 600ms, .max_held_body = 100});
    const std::string head = "POST /ipc/x HTTP/1.1\r\nHost: h\r\ncontent-length: 12\r\n\r\n";
    const auto trickled = connect();
    trickled.send(head + "{\"a\":");
    EXPECT_EQ(ready_count(1, 200ms), 0u) << "the head is in, the body is not";
    // The announced 12 bytes are now complete: 5 came with the head and 7 come here.
    trickled.send("123456}");
    ASSERT_EQ(ready_count(1, 1s), 1u) << "the whole body";
    EXPECT_EQ(ready_.front()->unread(), head + "{\"a\":123456}");

    const auto stalled = connect();
    stalled.send(head + "{");
    EXPECT_TRUE(stalled.closed_within(1500ms)) << "a body not in by the deadline";

    struct Case { std::string head; const char* why; };
    const Case on_at_once[] = {
        {"POST /ipc/x HTTP/1.1\r\nContent-Length: 101\r\n\r\n", "longer than the gate holds"},
        {"POST /ipc/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "of unknown length"},
        {"POST /ipc/x HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", "awaiting 100 Continue"},
        {"POST /ipc/x HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "lengths that disagree"},
    };
    const GateClient clients[] = {connect(), connect(), connect(), connect()};
    // Starts at 1 for the trickled connection, still in ready_. The stalled one was closed and
    // never got there, so the four cases bring the count to 5.
    std::size_t expected = 1;
    for (std::size_t i = 0; i < std::size(on_at_once); ++i) {
        clients[i].send(on_at_once[i].head);
        ++expected;
        EXPECT_EQ(ready_count(expected, 1s), expected) << on_at_once[i].why;
    }
}

TEST_F(GateTest, SlowIdleAndOversizedHeadsAreClosedAndFreshOnesStillGoOn) {
    start({.head_deadline = 400ms, .idle_limit = 800ms, .max_new = 3, .max_idle = 1, .max_head_bytes = 64});
    const auto slow = connect();
    const auto idle_kept = connect(true);
    slow.send("GET / HT");
    EXPECT_FALSE(slow.closed_within(150ms)) << "inside its deadline";
    EXPECT_TRUE(slow.closed_within(1500ms)) << "no whole head by the head deadline";
    EXPECT_TRUE(idle_kept.closed_within(1500ms)) << "a kept-alive connection past the idle limit";

    const auto oversized = connect();
    oversized.send(std::string(100, 'a'));
    EXPECT_TRUE(oversized.closed_within(1s)) << "a head larger than the limit";

    // Past the cap the oldest waiting connection goes; the newest gets in and is answered.
    const auto first = connect();
    const auto second = connect();
    const auto third = connect();
    // With max_new = 3 this fourth arrival pushes one out, and the order of the connect calls
    // decides which: the first.
    const auto fourth = connect();
    EXPECT_TRUE(first.closed_within(1s)) << "the oldest of four, over a cap of three";
    EXPECT_FALSE(second.closed_within(50ms));
    fourth.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ready_count(1, 1s), 1u);
}

TEST_F(GateTest, StopClosesEveryWaitingConnectionAndRefusesNewOnes) {
    start({});
    const auto waiting = connect();
    gate_->stop();
    EXPECT_TRUE(waiting.closed_within(1s));
    const auto late = connect();
    EXPECT_TRUE(late.closed_within(1s));
}
