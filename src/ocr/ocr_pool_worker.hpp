// ocr_pool_worker: the pool's side of one text-recognition worker: the pool's one lock and its
// backlog (Hub), a photo handed to a free worker or queued, its reply, and the worker's state as
// its owner thread and the requesters see it (free, in hand, recovering, ended, stopping). Every
// member takes the hub's lock itself, but those named _locked, which expect it held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ocr/ocr_worker_pool.hpp"
#include "platform/child_process.hpp"
#include "platform/error.hpp"
#include "records/ocr_worker_lines.hpp"

namespace qm::ocr {

// Where a requester waits for its photo's lines.
struct PhotoReply {
    using Lines = Result<std::vector<TextLine>>;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Lines> value;
    std::optional<std::chrono::steady_clock::time_point> sent_at;
    bool abandoned = false;

    void set(Lines v);  // the first value stays
    void mark_sent();
    bool is_abandoned();
};

struct PhotoJob {
    std::string path;
    std::shared_ptr<PhotoReply> reply;
};

// The pool's one lock and its backlog. A photo goes to the first free worker from its turn on;
// while every worker has one in hand it waits here for whichever frees first, so no child idles
// while another has photos queued.
struct OcrWorkerPool::Hub {
    std::mutex mu;
    std::condition_variable cv;  // the owner threads wait here: for a job, a stop, the senders' end
    std::deque<PhotoJob> backlog;
    std::size_t live = 0;  // workers not ended
};

struct OcrWorkerPool::Worker {
    std::shared_ptr<Hub> hub;
    std::optional<PhotoJob> handed;  // given to this worker while it was free, not taken yet
    bool in_hand = false;            // a job taken and not answered yet
    bool recovering = false;         // its child failed a job: no photo is handed to it before the next handshake
    bool senders_gone = false;
    bool ended = false;
    bool stopping = false;                    // the exit: no more jobs, no more children
    platform::ChildProcess* child = nullptr;  // the owner's current child, for the stop to kill
    std::atomic<int> pid{0};

    explicit Worker(std::shared_ptr<Hub> h);

    bool free_locked() const { return !ended && !in_hand && !handed && !recovering; }

    // The next job: the one handed to this worker, else the backlog's first; none once the
    // senders are gone or the stop came.
    std::optional<PhotoJob> pop();
    // Before the job's reply is set, so a requester that sends the next photo right after its
    // answer finds this worker free again. `healthy` false: the child failed; it takes no handed
    // photo before its next handshake (the backlog it still serves).
    void release(bool healthy);
    void recovered();
    // Marks the worker ended under the lock: a photo handed to it goes back to the backlog for
    // the others, and the backlog fails once no worker is left to serve it.
    void retire_locked(std::deque<PhotoJob>& dropped);
    void end();
    bool is_ended();
    // The owner thread shows its current child here before it talks to it and takes it back
    // before it reaps it, so the stop never signals a pid that may have been reused.
    void attach(platform::ChildProcess* c);
    void detach();
    bool is_stopping();
    // Waits `d` unless the stop comes first; false when stopping.
    bool sleep_unless_stopping(std::chrono::milliseconds d);
    // Queued jobs fail at once; the child is killed, so a request in flight ends with its EOF
    // instead of its full recognition time.
    void stop();
};

}  // namespace qm::ocr
