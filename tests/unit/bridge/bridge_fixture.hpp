// bridge_fixture: a manual timer and a recording event sink for the watch and store tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/event_sink.hpp"
#include "bridge/watch.hpp"
#include "core/clock.hpp"
#include "records/json_writer.hpp"

namespace qm_test {

// Trailing emits wait here until the test moves the clock past their time.
class ManualTimer final : public qm::bridge::EmitTimer {
public:
    explicit ManualTimer(qm::core::ManualClock& clock) : clock_(clock) {}
    void run_after(qm::core::Clock::duration delay, std::function<void()> job) override {
        std::lock_guard lock(mutex_);
        jobs_.push_back({clock_.now() + delay, std::move(job)});
        ++scheduled_;
    }
    // Advances the clock and runs every job that has come due, in order.
    void advance(qm::core::Clock::duration d) {
        clock_.advance(d);
        while (true) {
            std::function<void()> job;
            {
                std::lock_guard lock(mutex_);
                auto it = jobs_.begin();
                while (it != jobs_.end() && it->first > clock_.now()) ++it;
                if (it == jobs_.end()) return;
                job = std::move(it->second);
                jobs_.erase(it);
            }
            job();
        }
    }
    int scheduled() const {
        std::lock_guard lock(mutex_);
        return scheduled_;
    }

private:
    qm::core::ManualClock& clock_;
    mutable std::mutex mutex_;
    std::vector<std::pair<qm::core::Clock::time_point, std::function<void()>>> jobs_;
    int scheduled_ = 0;
};

struct SentEvent {
    std::string name;
    std::string payload;  // compact JSON
};

// Keeps what it was sent; the sink shares its record, so a trailing emit that fires after the
// test ended writes into memory that is still alive.
class RecordingSink {
public:
    qm::bridge::EventSink sink() {
        return [state = state_](std::string_view name, const qm::json::Value& payload) {
            std::lock_guard lock(state->mutex);
            state->events.push_back({std::string(name), qm::json::dump(payload)});
        };
    }
    std::vector<SentEvent> events() const {
        std::lock_guard lock(state_->mutex);
        return state_->events;
    }
    std::vector<std::string> payloads() const {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e.payload);
        return out;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<SentEvent> events;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qm_test
