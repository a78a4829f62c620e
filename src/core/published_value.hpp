// published_value: the current value of a piece of live state (power, memory pressure,
// system load) plus one subscriber that forwards each new value to the UI. The state
// bridge hooks in with `subscribe`; until then values are only kept. Readers never wait for
// the subscriber; updates are delivered in the order they were made.
#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace qm::core {

template <class T>
class PublishedValue {
public:
    using Subscriber = std::function<void(const T&)>;

    explicit PublishedValue(T initial = T{}) : value_(std::move(initial)) {}

    T get() const {
        std::shared_lock lock(value_mutex_);
        return value_;
    }

    void set(T value) {
        update([&](T& v) { v = std::move(value); });
    }

    // Changes the value in place under the lock, then hands the result to the subscriber.
    template <class F>
    void update(F&& change) {
        std::lock_guard order(publish_mutex_);
        T copy;
        {
            std::unique_lock lock(value_mutex_);
            change(value_);
            copy = value_;
        }
        if (subscriber_) subscriber_(copy);
    }

    void subscribe(Subscriber subscriber) {
        std::lock_guard order(publish_mutex_);
        subscriber_ = std::move(subscriber);
    }

private:
    mutable std::shared_mutex value_mutex_;
    std::mutex publish_mutex_;  // serialises updates and the subscriber's calls
    T value_;
    Subscriber subscriber_;
};

}  // namespace qm::core
