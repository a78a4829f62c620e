/*
 * Collects HTTP bytes from a socket in one buffer, judges from them how much of a request has
 * arrived, then serves the same buffer to the parser. While a request is awaited, bytes_wanted
 * gives read_available its limit, and the holds_ checks scan the unread bytes afresh on each call,
 * keeping no parse state. Once parsing starts, ClientStream::read moves `consumed` forward and
 * goes to the socket only when nothing is left unread. Both sides change `buffered` and `consumed`
 * without a lock.
 */
#include "app/server/client_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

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

// Both outputs are reset first, so a failed lookup or an address that is not IPv4 gives an empty
// ip and port 0.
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

namespace {

// The largest size_t, so it exceeds any smaller body limit without a test of its own. It must be
// ruled out before a head size is added, since the sum would wrap.
constexpr std::size_t kUnknownLength = static_cast<std::size_t>(-1);

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// `word` must be in lower case, as only `value` is lowered. It may stand anywhere in the value:
// "gzip, chunked" mentions "chunked".
bool mentions(std::string_view value, std::string_view word) {
    std::string lower(value);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower.find(word) != std::string::npos;
}

// The head's size and the length of the body it announces (kUnknownLength when the head does
// not bound it: chunked, waiting for "100 Continue", or lengths that disagree or do not read;
// the parser refuses those later). None while the head is not in.
struct HeadFacts {
    std::size_t head = 0;
    std::size_t body = 0;
};
// For "POST / HTTP/1.1", "Content-Length: 5" and the blank line, `end` is 34, so the head is 38
// bytes, the body 5, and the whole request 43.
std::optional<HeadFacts> head_facts(std::string_view bytes) {
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    HeadFacts facts{end + 4, 0};
    std::optional<std::size_t> length;
    std::string_view lines = bytes.substr(0, end);
    const auto first = lines.find("\r\n");
    // Skips the request line, which is not a header field.
    lines = first == std::string_view::npos ? std::string_view() : lines.substr(first + 2);
    while (!lines.empty()) {
        const auto eol = lines.find("\r\n");
        const std::string_view line = lines.substr(0, eol);
        lines = eol == std::string_view::npos ? std::string_view() : lines.substr(eol + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        if (same_name(name, "transfer-encoding") && mentions(value, "chunked")) return HeadFacts{facts.head, kUnknownLength};
        if (same_name(name, "expect") && mentions(value, "100-continue")) return HeadFacts{facts.head, kUnknownLength};
        if (!same_name(name, "content-length")) continue;
        std::size_t n = 0;
        const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // from_chars stops at the first non-digit, so the end pointer must be checked too: "12x"
        // reads as 12 but is refused. Empty and overflowing values set `ec`. A repeated length
        // passes only if it is equal.
        if (ec != std::errc() || p != value.data() + value.size() || (length && *length != n))
            return HeadFacts{facts.head, kUnknownLength};
        length = n;
    }
    facts.body = length.value_or(0);
    return facts;
}

}  // namespace

bool ClientConnection::holds_request(std::size_t max_body) const {
    const auto facts = head_facts(unread());
    if (!facts) return false;
    // Also true as soon as the head announces a body over `max_body`: such a request goes on with
    // its body still to be read. The subtraction cannot wrap, because the head lies within the
    // unread bytes.
    return facts->body > max_body || unread().size() - facts->head >= facts->body;
}

bool ClientConnection::announces_body_over(std::size_t max_body) const {
    const auto facts = head_facts(unread());
    return facts && facts->body > max_body;
}

// With `max_head` 100 and 40 bytes held without a blank line, the answer is 61. While the head is
// open the answer is at least 1, so read_available still looks at the socket.
std::size_t ClientConnection::bytes_wanted(std::size_t max_head) const {
    const std::size_t have = unread().size();
    const auto facts = head_facts(unread());
    if (!facts) return max_head + 1 - std::min(have, max_head);  // one more tells an overlong head
    if (facts->body == kUnknownLength) return 0;
    const std::size_t whole = facts->head + facts->body;
    return whole > have ? whole - have : 0;
}

bool ClientConnection::read_available(std::size_t limit) {
    // Parsed bytes are dropped before reading, so the buffer does not grow from request to
    // request. Views taken from unread() earlier are invalid after this.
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
        // The peer has closed, but bytes read before that stay in the buffer, so a request it
        // completed can still be used.
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}

std::chrono::milliseconds ClientStream::read_wait() const {
    if (read_deadline_ == Clock::time_point::max()) return read_timeout_;
    // Rounded up, so 0.4 ms left waits 1 ms rather than counting as expired. A deadline already
    // past clamps to 0, which read() and is_readable() take as failure.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(read_deadline_ - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), read_timeout_);
}

bool ClientStream::is_readable() const {
    if (!c_.unread().empty()) return true;
    const auto wait = read_wait();
    return wait.count() > 0 && wait_for(c_.fd, POLLIN, wait);
}

bool ClientStream::is_writable() const { return wait_for(c_.fd, POLLOUT, write_timeout_); }

ssize_t ClientStream::read(char* ptr, size_t size) {
    if (c_.unread().empty()) {
        const auto wait = read_wait();
        if (wait.count() <= 0 || !wait_for(c_.fd, POLLIN, wait)) return -1;
        // Grown to give recv room, then cut to what arrived, so unread() never shows filler bytes,
        // even after an error.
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
    // May return less than asked; the rest stays buffered for the next read.
    const std::size_t n = std::min(size, have.size());
    std::copy_n(have.data(), n, ptr);
    c_.consumed += n;
    return static_cast<ssize_t>(n);
}

ssize_t ClientStream::write(const char* ptr, size_t size) {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE,
        // which by default ends the process.
        n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

void ClientStream::get_remote_ip_and_port(std::string& ip, int& port) const { address_of(c_.fd, true, ip, port); }

void ClientStream::get_local_ip_and_port(std::string& ip, int& port) const { address_of(c_.fd, false, ip, port); }

}  // namespace qm::app
