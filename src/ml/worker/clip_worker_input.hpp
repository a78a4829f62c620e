// clip_worker_input: the write side of one CLIP worker's input pipe. A thread of its own
// ("clip-worker-wr") writes whole request lines, text lines before image lines, so a search's
// text query waits only for the line being written, never for image lines queued before it nor
// for the thread that made them (the scan's batch thread runs at background priority: writing
// on it held the pipe for as long as that thread went unscheduled). The thread takes the
// priority of the thread that builds the input. Each line is written within the write timeout;
// the first line that fails leaves the input unusable (part of it may be in the pipe): that line
// and every line queued or sent after it are answered, and `on_broken` runs once, after those
// answers (the owner kills the worker there). Every sent line is answered exactly once: on the
// writer thread, or by the destructor for lines still queued.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/child_process.hpp"

namespace qm::ml {

enum class InputLane { text, image };

// What became of one line.
struct LineFate {
    enum class Kind {
        written,    // whole in the pipe
        failed,     // its write failed (`detail`: the error's text)
        timed_out,  // its write ran past the timeout
        refused,    // never written: the input was unusable before its turn
    };
    Kind kind = Kind::written;
    std::string detail;
};

class ClipWorkerInput {
public:
    using Answer = std::function<void(LineFate)>;

    ClipWorkerInput(platform::UniqueFd fd, std::chrono::milliseconds write_timeout, std::function<void()> on_broken);
    ~ClipWorkerInput();  // refuses the lines still queued, then joins the thread
    ClipWorkerInput(const ClipWorkerInput&) = delete;
    ClipWorkerInput& operator=(const ClipWorkerInput&) = delete;

    // Queues `line` (its line feed included) in its lane; `answer` runs once with its fate.
    void send(std::string line, InputLane lane, Answer answer);

private:
    struct Line {
        std::string text;
        Answer answer;
    };
    void run();
    void refuse_queued(std::unique_lock<std::mutex>& lock);

    platform::UniqueFd fd_;
    std::chrono::milliseconds write_timeout_;
    std::function<void()> on_broken_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Line> text_lines_;
    std::deque<Line> image_lines_;
    bool broken_ = false;  // under mu_: a write failed, nothing more goes in
    bool stopping_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

}  // namespace qm::ml
