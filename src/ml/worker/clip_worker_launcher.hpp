// clip_worker_launcher: the thread the pool starts its workers on, made when the pool is built,
// so a worker process and its writer and reader threads take that thread's priority, never a
// caller's (a start from the scan's background thread must not leave a search's worker at
// background priority). Jobs run one at a time, each caller waiting for its own.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "ml/worker/clip_worker_pool.hpp"
#include "platform/error.hpp"

namespace qm::ml {

class ClipWorkerPool::Launcher {
public:
    Launcher();
    ~Launcher();  // runs the jobs still queued, then joins the thread

    Result<void> call(std::function<Result<void>()> job);

private:
    void run();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<Result<void>()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

}  // namespace qm::ml
