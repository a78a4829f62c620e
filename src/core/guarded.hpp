// guarded: a value that is only reachable under its own mutex.
//     cache.lock()->put(k, v);                       // one call under the lock
//     { auto g = cache.lock(); g->...; g->...; }     // several
//     auto n = cache.with([](auto& c) { return c.size(); });
#pragma once

#include <concepts>
#include <mutex>
#include <utility>

namespace qm::core {

template <class T>
class Guarded {
public:
    template <class... Args>
        requires std::constructible_from<T, Args...>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class Locked {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class Guarded;
        Locked(std::mutex& m, T& v) : lock_(m), value_(&v) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Locked lock() { return Locked(mutex_, value_); }

    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard guard(mutex_);
        return std::forward<F>(f)(value_);
    }

private:
    std::mutex mutex_;
    T value_;
};

}  // namespace qm::core
