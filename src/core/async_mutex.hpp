// async_mutex: a lock for tasks of the asynchronous runtime, with one holder at a time.
// async_lock completes with a Guard once the lock is free (waiters are served oldest first);
// try_lock takes it only when free, without waiting. The lock is released when the Guard is
// destroyed. Safe from any thread.
//     auto guard = co_await lock.async_lock(executor, boost::asio::use_awaitable);
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

namespace qm::core {

class AsyncMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (owner_ != nullptr) std::exchange(owner_, nullptr)->unlock();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        AsyncMutex* owner_;
    };

    // The completion (void(Guard)) runs on the handler's associated executor, else on `executor`.
    template <class Executor, class CompletionToken>
    auto async_lock(const Executor& executor, CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void(Guard)>(
            [this, executor](auto handler) {
                using Handler = decltype(handler);
                auto shared = std::make_shared<Handler>(std::move(handler));
                auto target = boost::asio::get_associated_executor(*shared, executor);
                std::function<void()> grant = [this, shared, target] {
                    boost::asio::post(target, [this, shared]() mutable { std::move (*shared)(Guard(this)); });
                };
                std::unique_lock lock(mutex_);
                if (!locked_) {
                    locked_ = true;
                    lock.unlock();
                    grant();
                    return;
                }
                waiters_.push_back(std::move(grant));
            },
            token);
    }

    std::optional<Guard> try_lock() {
        std::lock_guard lock(mutex_);
        if (locked_) return std::nullopt;
        locked_ = true;
        return Guard(this);
    }

    bool is_locked() {
        std::lock_guard lock(mutex_);
        return locked_;
    }

private:
    void unlock() {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(waiters_.front());  // ownership passes straight to the oldest waiter
            waiters_.pop_front();
        }
        next();
    }

    std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::function<void()>> waiters_;  // oldest first
};

}  // namespace qm::core
