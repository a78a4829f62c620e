// clip_worker_link: a running `--clip-worker` child as the pool holds it: the child, its input
// writer, and the reader thread that routes each reply line by id to the request waiting for it.
// Whatever ends the reader (end of output, a read error, bytes that are not UTF-8, a line that
// does not parse), the child is killed and every waiting request fails at once: a worker whose
// output is gone can never answer again. Safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "ml/worker/clip_worker_input.hpp"
#include "ml/worker/clip_worker_pool.hpp"
#include "ml/worker/clip_worker_protocol.hpp"
#include "platform/child_process.hpp"

namespace qm::ml {

// Where one requester waits for its line to be written and for its reply.
struct ClipReplySlot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<LineFate> fate;
    std::optional<ClipResponse> reply;
    bool closed = false;

    template <class F>
    void set(F change) {
        {
            std::lock_guard lock(mu);
            change();
        }
        cv.notify_all();
    }
    void settle(LineFate f) {
        set([&] { fate = std::move(f); });
    }
    void deliver(ClipResponse r) {
        set([&] { reply = std::move(r); });
    }
    void close() {
        set([&] { closed = true; });
    }
};

// What the reader thread shares with the pool and the requests in flight.
struct ClipWorkerCore {
    explicit ClipWorkerCore(platform::ChildProcess c) : child(std::move(c)) {}

    platform::ChildProcess child;  // thread-safe; kill never hits a reaped pid
    std::atomic<bool> alive{true};
    std::mutex pending_mu;
    std::unordered_map<std::uint64_t, std::shared_ptr<ClipReplySlot>> pending;
    bool closed = false;  // under pending_mu: the reader has stopped, nothing more arrives

    // Kills the child and waits for its exit; returns whether it was alive.
    bool kill();
    // False when the reader has already stopped (the request can never be answered).
    bool add_pending(std::uint64_t id, std::shared_ptr<ClipReplySlot> slot);
    bool has_pending();
    void remove_pending(std::uint64_t id);
    std::shared_ptr<ClipReplySlot> take_pending(std::uint64_t id);
    void close_pending();
};

// Body of the reader thread: every line after the ready line is a reply routed by id.
void read_clip_replies(std::shared_ptr<ClipWorkerCore> core, platform::LineReader reader);

struct ClipWorkerPool::Worker {
    std::shared_ptr<ClipWorkerCore> core;
    std::unique_ptr<ClipWorkerInput> input;
    std::thread reader;

    // The kill first: a line still being written then fails at once instead of at its timeout.
    ~Worker() {
        core->kill();
        input.reset();
        if (reader.joinable()) reader.join();
    }
};

}  // namespace qm::ml
