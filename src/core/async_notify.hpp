// async_notify: a wake-up channel for tasks of the asynchronous runtime.
// async_wait completes when the task is woken; notify_waiters wakes every task waiting at that
// moment and stores nothing; notify_one wakes the oldest waiter or, when none waits, stores one
// wake-up (at most one) that makes the next wait complete at once. Safe from any thread.
//     co_await notify.async_wait(executor, boost::asio::use_awaitable);
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

namespace qm::core {

class AsyncNotify {
public:
    // The completion runs on the handler's associated executor, else on `executor`.
    template <class Executor, class CompletionToken>
    auto async_wait(const Executor& executor, CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void()>(
            [this, executor](auto handler) {
                using Handler = decltype(handler);
                auto shared = std::make_shared<Handler>(std::move(handler));
                auto target = boost::asio::get_associated_executor(*shared, executor);
                std::function<void()> wake = [shared, target] {
                    boost::asio::post(target, [shared]() mutable { std::move (*shared)(); });
                };
                std::unique_lock lock(mutex_);
                if (stored_) {
                    stored_ = false;
                    lock.unlock();
                    wake();
                    return;
                }
                waiters_.push_back(std::move(wake));
            },
            token);
    }

    void notify_waiters() {
        std::deque<std::function<void()>> woken;
        {
            std::lock_guard lock(mutex_);
            woken.swap(waiters_);
        }
        for (auto& w : woken) w();
    }

    void notify_one() {
        std::function<void()> woken;
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty()) {
                stored_ = true;
                return;
            }
            woken = std::move(waiters_.front());
            waiters_.pop_front();
        }
        woken();
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> waiters_;  // oldest first
    bool stored_ = false;
};

}  // namespace qm::core
