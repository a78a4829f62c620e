// A small HTTP/1.1 server on 127.0.0.1 for the download tests: it serves byte strings by path
// with an ETag, honours Range and If-Range (a changed ETag answers the whole file), answers HEAD,
// and can misbehave on purpose: drop the connection after some bytes, stall after some bytes,
// ignore ranges, refuse ranged probes, redirect. Every request is recorded. One connection at a
// time per thread, each closed after its answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm_test {

// Each accepted connection runs serve() on a detached thread. The mutex guards the files, the
// request log, the count of running connections and the stall flag; an answer works on its own
// copy of the File, so tests may change entries meanwhile.
class LoopbackHttp {
public:
    // The defaults describe a well-behaved file; tests set only the misbehaviour they need. A
    // redirect takes precedence over all the others.
    struct File {
        std::string body;
        std::string etag = "\"v1\"";
        std::optional<std::uint64_t> drop_after;   // the next full-body answer stops after this many bytes, once
        std::optional<std::uint64_t> stall_after;  // the next answer sends this many bytes and then nothing, once
        bool ignore_range = false;                 // always 200 with the whole body
        bool refuse_probe = false;                 // close "Range: bytes=0-0" requests without an answer
        std::optional<std::uint64_t> claim_total;  // the size ranged probes report instead of the real one
        std::string redirect_to;                   // answer 302 with this Location
    };
    // Header values as the client sent them; empty when the header was absent.
    struct Request {
        std::string method, path, range, if_range;
    };

    LoopbackHttp() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays zero, so the system picks a free one and servers in parallel tests do not
        // collide; getsockname then reads back which it was.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, when the socket listens and the port is known.
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    // The order matters: the flag is set before shutdown wakes the blocked accept, so the loop
    // sees it and ends. Stalled answers are released before the wait, as they would otherwise hold
    // it up. Joining first means no new connection can be counted while waiting for the detached
    // threads, which use this object, to reach zero.
    ~LoopbackHttp() {
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        release_stalls();
        accept_thread_.join();
        std::unique_lock lock(mutex_);
        done_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return active_ == 0; });
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    void put(const std::string& path, File f) {
        std::lock_guard lock(mutex_);
        files_[path] = std::move(f);
    }
    // Runs `edit` with the mutex held, so it must not call back into the server. An unknown path
    // gets a default entry first.
    void change(const std::string& path, const std::function<void(File&)>& edit) {
        std::lock_guard lock(mutex_);
        edit(files_[path]);
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<Request> requests_for(const std::string& path, const std::string& method = "GET") const {
        std::vector<Request> out;
        // requests() takes the lock and returns a copy; locking here as well would deadlock.
        // Ranged probes count as GET and are in the result.
        for (auto& r : requests())
            if (r.path == path && r.method == method) out.push_back(r);
        return out;
    }
    // Ends every stalled answer (closing its connection).
    void release_stalls() {
        std::lock_guard lock(mutex_);
        // The flag is not reset, so a stall that starts later ends at once.
        stalls_released_ = true;
        stall_cv_.notify_all();
    }

private:
    void accept_loop() {
        while (!stopping_) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                // Counted before the thread starts; counting inside it would let the destructor
                // find zero while a connection is about to be served.
                ++active_;
            }
            std::thread([this, fd] {
                serve(fd);
                ::close(fd);
                // The socket is closed before the count drops, and the notify happens under the
                // lock, so the destructor cannot finish its wait between the two.
                std::lock_guard lock(mutex_);
                --active_;
                done_cv_.notify_all();
            }).detach();
        }
    }

    static bool send_all(int fd, const char* p, std::size_t n) {
        while (n > 0) {
            // MSG_NOSIGNAL turns a client that hung up into an error return; otherwise SIGPIPE
            // would end the test process.
            const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<std::size_t>(k);
        }
        return true;
    }

    // `name` must be given in lower case, since only the received key is lowered. The search
    // starts at the first line break, which skips the request line. A missing header gives an
    // empty string.
    static std::string header_value(const std::string& head, const std::string& name) {
        std::size_t pos = 0;
        while ((pos = head.find("\r\n", pos)) != std::string::npos) {
            pos += 2;
            const auto colon = head.find(':', pos);
            const auto end = head.find("\r\n", pos);
            // A colon beyond the line's end belongs to a later header; this also passes over the
            // blank line that closes the head.
            if (colon == std::string::npos || end == std::string::npos || colon > end) continue;
            std::string key = head.substr(pos, colon - pos);
            for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (key == name) {
                std::string v = head.substr(colon + 1, end - colon - 1);
                while (!v.empty() && v.front() == ' ') v.erase(v.begin());
                return v;
            }
        }
        return {};
    }

    void serve(int fd) {
        std::string head;
        char buf[4096];
        // Reads up to the blank line, which may take several recv calls. A client that leaves
        // earlier gets no answer and is not recorded.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        Request req;
        // For "GET /m.bin HTTP/1.1" the spaces are at 3 and 10, so the path is the 6 characters
        // from 4 on.
        const auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
        req.method = head.substr(0, sp1);
        req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        req.range = header_value(head, "range");
        req.if_range = header_value(head, "if-range");
        File f;
        bool found = false;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the lookup, so requests for unknown paths show up too.
            requests_.push_back(req);
            if (auto it = files_.find(req.path); it != files_.end()) {
                // The copy keeps the one-shot values that are cleared in the stored entry just
                // below, so this answer shows them and the next does not.
                f = it->second;
                found = true;
                // One-shot misbehaviour is used up by the first answer that would show it.
                if (req.method == "GET" && req.range != "bytes=0-0") {
                    it->second.drop_after.reset();
                    it->second.stall_after.reset();
                }
            }
        }
        if (!found) {
            const std::string r = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send_all(fd, r.data(), r.size());
            return;
        }
        if (!f.redirect_to.empty()) {
            const std::string r = "HTTP/1.1 302 Found\r\nLocation: " + f.redirect_to +
                                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send_all(fd, r.data(), r.size());
            return;
        }
        const bool probe = req.range == "bytes=0-0";
        // Returning without sending makes the caller close the connection with no answer at all.
        if (probe && f.refuse_probe) return;
        const std::uint64_t size = f.body.size();
        std::uint64_t first = 0;
        bool partial = false;
        // A stale If-Range leaves `partial` false, and the whole body goes out with status 200.
        if (!req.range.empty() && !f.ignore_range && (req.if_range.empty() || req.if_range == f.etag)) {
            // Only the start is read: "bytes=100-" has '=' at 5 and '-' at 9, giving 100. The
            // answer then runs to the end of the body, except for a probe, which gets one byte.
            const auto eq = req.range.find('='), dash = req.range.find('-');
            first = std::stoull(req.range.substr(eq + 1, dash - eq - 1));
            partial = true;
            if (first >= size) {
                const std::string r = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                                      std::to_string(size) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                send_all(fd, r.data(), r.size());
                return;
            }
        }
        std::uint64_t last = size - 1;
        if (probe && partial) last = 0;
        // With an empty body `last` has wrapped around, so the length is set to 0 explicitly.
        // Otherwise, a 1000-byte body from 100 on gives 999 - 100 + 1 = 900.
        const std::uint64_t length = size == 0 ? 0 : last - first + 1;
        std::string r = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
        if (partial) {
            const std::uint64_t shown = probe && f.claim_total ? *f.claim_total : size;
            r += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                 std::to_string(shown) + "\r\n";
        }
        // Announces the full length even if the answer will be cut short, which is how the client
        // can tell that bytes are missing.
        r += "Content-Length: " + std::to_string(req.method == "HEAD" ? (f.claim_total ? *f.claim_total : size) : length) +
             "\r\nETag: " + f.etag + "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n";
        if (!send_all(fd, r.data(), r.size()) || req.method == "HEAD") return;
        // The limits count from `first`, not from the start of the file: resuming at 100 with
        // drop_after 50 sends bytes 100 to 149.
        std::uint64_t limit = length;
        if (!probe && f.drop_after) limit = std::min<std::uint64_t>(limit, *f.drop_after);
        if (!probe && f.stall_after) limit = std::min<std::uint64_t>(limit, *f.stall_after);
        if (!send_all(fd, f.body.data() + first, limit)) return;
        // Keeps the connection open and silent until release_stalls() or 60 seconds have passed. A
        // limit that covers the whole answer does not stall.
        if (!probe && f.stall_after && limit < length) {
            std::unique_lock lock(mutex_);
            stall_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return stalls_released_; });
            return;
        }
        if (limit < length) ::shutdown(fd, SHUT_RDWR);  // the dropped connection
    }

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    mutable std::mutex mutex_;
    std::condition_variable done_cv_, stall_cv_;
    int active_ = 0;
    bool stalls_released_ = false;
    std::map<std::string, File> files_;
    std::vector<Request> requests_;
};

}  // namespace qm_test
