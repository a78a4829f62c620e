/*
 * Runs jobs on one long-lived thread while each caller blocks on a future, which also carries back
 * an exception the job throws.
 */
#include "ml/worker/clip_worker_launcher.hpp"

#include <pthread.h>

namespace qm::ml {

ClipWorkerPool::Launcher::Launcher() : thread_([this] { run(); }) {}

ClipWorkerPool::Launcher::~Launcher() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

Result<void> ClipWorkerPool::Launcher::call(std::function<Result<void>()> job) {
    std::packaged_task<Result<void>()> task(std::move(job));
    auto done = task.get_future();
    {
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(task));
    }
    cv_.notify_one();
    // Calling this from inside a job would deadlock: the one thread that runs jobs would be
    // waiting here.
    return done.get();
}

void ClipWorkerPool::Launcher::run() {
    ::pthread_setname_np(::pthread_self(), "clip-worker-sp");
    std::unique_lock lock(mu_);
    while (true) {
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        // Tests the queue, not stopping_, so jobs queued before shutdown still run and their
        // callers wake.
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

}  // namespace qm::ml
