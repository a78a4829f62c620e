/*
 * Moves request lines into a worker's pipe from one thread, so callers only queue. A line goes
 * from send through one of two deques to run, which writes and answers it; a failed or late write
 * closes the pipe and refuses the rest. The flags and deques are shared under mu_, which is
 * released for writing and answering.
 */
#include "ml/worker/clip_worker_input.hpp"

#include <pthread.h>

#include <utility>
#include <vector>

namespace qm::ml {

ClipWorkerInput::ClipWorkerInput(platform::UniqueFd fd, std::chrono::milliseconds write_timeout,
                                 std::function<void()> on_broken)
    : fd_(std::move(fd)), write_timeout_(write_timeout), on_broken_(std::move(on_broken)), thread_([this] { run(); }) {}

ClipWorkerInput::~ClipWorkerInput() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    // Waits out a write in progress, up to its timeout, so the destructor must not run on the
    // writer thread, as from an answer or on_broken.
    thread_.join();
    std::unique_lock lock(mu_);
    refuse_queued(lock);
}

void ClipWorkerInput::send(std::string line, InputLane lane, Answer answer) {
    {
        std::lock_guard lock(mu_);
        if (!broken_ && !stopping_) {
            (lane == InputLane::text ? text_lines_ : image_lines_).push_back(Line{std::move(line), std::move(answer)});
            cv_.notify_one();
            return;
        }
    }
    answer(LineFate{LineFate::Kind::refused, {}});
}

// Answers outside the lock: an answer may take its requester's lock.
void ClipWorkerInput::refuse_queued(std::unique_lock<std::mutex>& lock) {
    std::vector<Line> queued;
    for (auto* lane : {&text_lines_, &image_lines_}) {
        for (auto& l : *lane) queued.push_back(std::move(l));
        lane->clear();
    }
    lock.unlock();
    for (auto& l : queued) l.answer(LineFate{LineFate::Kind::refused, {}});
    lock.lock();
}

void ClipWorkerInput::run() {
    ::pthread_setname_np(::pthread_self(), "clip-worker-wr");
    std::unique_lock lock(mu_);
    while (true) {
        cv_.wait(lock, [&] { return stopping_ || !text_lines_.empty() || !image_lines_.empty(); });
        if (stopping_) return;
        // With images A and B queued and A being written, a text sent now goes out before B.
        auto& lane = text_lines_.empty() ? image_lines_ : text_lines_;
        Line line = std::move(lane.front());
        lane.pop_front();
        lock.unlock();

        auto w = platform::write_all(fd_.get(), line.text, std::chrono::steady_clock::now() + write_timeout_);
        LineFate fate;
        if (!w) fate = LineFate{LineFate::Kind::failed, w.error().message};
        else if (*w == platform::WriteStatus::timeout) fate = LineFate{LineFate::Kind::timed_out, {}};
        if (fate.kind == LineFate::Kind::written) {
            line.answer(std::move(fate));
            lock.lock();
            continue;
        }
        fd_.reset();
        line.answer(std::move(fate));
        lock.lock();
        // Set before the lanes are emptied: refuse_queued drops the lock while answering, and a
        // send in that gap must be refused, not queued.
        broken_ = true;
        refuse_queued(lock);
        lock.unlock();
        if (on_broken_) on_broken_();
        lock.lock();
    }
}

}  // namespace qm::ml
