// connection_threads: the task queue that runs the loopback server's connections. An idle thread
// takes the next connection; when none is idle a new one starts (up to a cap). An event stream or
// a long command therefore holds its own thread and never delays the next request.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace qm::app {

class ConnectionThreads final : public httplib::TaskQueue {
public:
    ConnectionThreads();
    ~ConnectionThreads() override;

    void enqueue(std::function<void()> fn) override;
    // Lets the threads finish the jobs they hold and joins them.
    void shutdown() override;

private:
    void spawn_locked();
    void work();

    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<std::function<void()>> jobs_;
    std::list<std::thread> threads_;
    std::size_t idle_ = 0;
    bool shutdown_ = false;
};

}  // namespace qm::app
