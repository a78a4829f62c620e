/*
 * Runs queued jobs on 4 threads at first, adding one when the queue outgrows the idle count, up to
 * the cap; threads stay until shutdown().
 */
#include "app/server/connection_threads.hpp"

namespace qm::app {

namespace {

constexpr std::size_t kMaxConnectionThreads = 128;
constexpr std::size_t kStartThreads = 4;

}  // namespace

ConnectionThreads::ConnectionThreads() {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < kStartThreads; ++i) spawn_locked();
}

ConnectionThreads::~ConnectionThreads() { shutdown(); }

void ConnectionThreads::enqueue(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(fn));
        // A notified thread counts as idle until it wakes, so the queue length is compared, not
        // just zero idle: two jobs and one idle thread start another.
        if (jobs_.size() > idle_ && threads_.size() < kMaxConnectionThreads) spawn_locked();
    }
    cond_.notify_one();
}

void ConnectionThreads::shutdown() {
    {
        std::lock_guard lock(mutex_);
        shutdown_ = true;
    }
    cond_.notify_all();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

void ConnectionThreads::spawn_locked() {
    threads_.emplace_back([this] { work(); });
}

void ConnectionThreads::work() {
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            cond_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
            --idle_;
            // Tests the queue, not the flag, so jobs still queued at shutdown are run first.
            if (jobs_.empty()) return;  // shut down
            fn = std::move(jobs_.front());
            jobs_.pop_front();
        }
        fn();
    }
}

}  // namespace qm::app
