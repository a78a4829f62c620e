// event_stream: one open /events response of the loopback server: the server-sent events queue
// here until the connection thread writes them, and a client that stops reading is dropped
// rather than buffered without bound.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "core/ui_events.hpp"

namespace qm::app {

// One open /events response: events queue here until the connection thread writes them.
struct EventStream {
    static constexpr std::size_t kMaxQueued = 10000;

    std::mutex mutex;
    std::condition_variable cond;
    std::deque<std::string> chunks;
    bool closed = false;
    bool overflowed = false;

    void push(std::string chunk) {
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            if (chunks.size() >= kMaxQueued) {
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

// One event as a server-sent event chunk.
inline std::string sse_chunk(const ui_events::Event& e) {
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

}  // namespace qm::app
