// watch: one piece of live back-end state that the web UI follows as events named
// "bridge:watch:<State>". Writers set or change the value as often as they like; each change
// is stored at once (get always answers the newest value), while events are throttled: at most
// one event goes out at once per window, and changes inside the window are delivered by one
// trailing event at its end carrying the value stored then. A zero throttle sends every change.
// Until start-up attaches the event sink nothing is sent, but values are kept.
//
// The value lives in a core::PublishedValue cell, so layers below the bridge (the power and
// memory watches, the governor) publish through their own cell and the watch forwards it.
// All operations are safe from any thread; publishing never waits for the UI or the throttle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/event_sink.hpp"
#include "core/clock.hpp"
#include "core/log/logger.hpp"
#include "core/published_value.hpp"
#include "records/json_codec.hpp"

namespace qm::bridge {

// Runs a trailing emit after a delay. The real timer starts one detached thread per call;
// tests drive a manual one together with core::ManualClock.
class EmitTimer {
public:
    virtual ~EmitTimer() = default;
    // May throw std::system_error when no thread can be started.
    virtual void run_after(core::Clock::duration delay, std::function<void()> job) = 0;
};
EmitTimer& thread_timer();

void log_watch_created(std::string_view name, std::uint64_t throttle_ms);

template <class T>
class Watch {
public:
    struct Options {
        core::Clock* clock = &core::system_clock();
        EmitTimer* timer = &thread_timer();
    };

    // A watch that owns its value.
    Watch(std::string name, T initial, std::uint64_t throttle_ms, Options options = {})
        : Watch(std::move(name), std::make_shared<core::PublishedValue<T>>(std::move(initial)), throttle_ms, options) {}

    // A watch over a process-wide cell that outlives it (its owner sits below the bridge).
    Watch(std::string name, core::PublishedValue<T>& cell, std::uint64_t throttle_ms, Options options = {})
        : Watch(std::move(name), std::shared_ptr<core::PublishedValue<T>>(&cell, [](auto*) {}), throttle_ms,
                options) {}

    ~Watch() { shared_->value->subscribe(nullptr); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    const std::string& name() const { return shared_->name; }

    // From the next emit on, events reach the sink; sends nothing by itself.
    void attach(EventSink sink) {
        auto held = std::make_shared<const EventSink>(std::move(sink));
        std::lock_guard lock(shared_->sink_mutex);
        shared_->sink = std::move(held);
    }

    T get() const { return shared_->value->get(); }
    void set(T value) { shared_->value->set(std::move(value)); }
    // Applies `change` to the stored value under its lock, then publishes the result (also
    // when the change left it as it was).
    template <class F>
    void update(F&& change) {
        shared_->value->update(std::forward<F>(change));
    }

    // The value cell, for owners that keep a PublishedValue interface.
    core::PublishedValue<T>& cell() { return *shared_->value; }

private:
    using Clock = core::Clock;

    struct Shared {
        std::string name;
        Clock::duration throttle;
        Clock* clock;
        EmitTimer* timer;
        std::shared_ptr<core::PublishedValue<T>> value;
        std::mutex sink_mutex;  // held across a send: sends of one watch never interleave
        std::shared_ptr<const EventSink> sink;
        std::mutex last_mutex;
        Clock::time_point last_emit;
        std::atomic<bool> pending{false};
    };

    Watch(std::string name, std::shared_ptr<core::PublishedValue<T>> value, std::uint64_t throttle_ms,
          Options options)
        : shared_(std::make_shared<Shared>()) {
        auto& s = *shared_;
        s.name = std::move(name);
        s.throttle = std::chrono::milliseconds(throttle_ms);
        s.clock = options.clock;
        s.timer = options.timer;
        s.value = std::move(value);
        // The first publish after construction goes out at once.
        const auto now = s.clock->now();
        s.last_emit = now.time_since_epoch() >= s.throttle ? now - s.throttle : now;
        log_watch_created(s.name, throttle_ms);
        std::weak_ptr<Shared> weak = shared_;
        s.value->subscribe([weak](const T& v) {
            if (auto locked = weak.lock()) publish(locked, v);
        });
    }

    static void publish(const std::shared_ptr<Shared>& s, const T& v) {
        if (s->throttle == Clock::duration::zero()) {
            emit_now(*s, v);
            return;
        }
        const auto now = s->clock->now();
        Clock::duration elapsed{};
        {
            std::lock_guard lock(s->last_mutex);
            elapsed = now > s->last_emit ? now - s->last_emit : Clock::duration::zero();
            if (elapsed >= s->throttle) {
                s->last_emit = now;
            }
        }
        if (elapsed >= s->throttle) {
            emit_now(*s, v);
            return;
        }
        if (s->pending.exchange(true)) return;  // the scheduled trailing emit carries the newest value
        try {
            s->timer->run_after(s->throttle - elapsed, [s] { trailing_emit(*s); });
        } catch (...) {
            // No thread for this window: nothing is sent for it, and the next publish may try again.
            s->pending.store(false);
        }
    }

    static void trailing_emit(Shared& s) {
        s.pending.store(false);
        {
            std::lock_guard lock(s.last_mutex);
            s.last_emit = s.clock->now();
        }
        // The value is read under the send lock: read before it, it could go out after a newer
        // value's event that took the lock first, and the UI would keep the older value.
        std::lock_guard lock(s.sink_mutex);
        if (!s.sink) return;
        send_event(*s.sink, s.name, payload_of(s.value->get()));
    }

    static void emit_now(Shared& s, const T& v) {
        std::lock_guard lock(s.sink_mutex);
        if (!s.sink) return;
        send_event(*s.sink, s.name, payload_of(v));
    }

    static json::Value payload_of(const T& v) {
        try {
            return json::to_value(v);
        } catch (...) {
            return json::Value(nullptr);
        }
    }

    std::shared_ptr<Shared> shared_;
};

}  // namespace qm::bridge
