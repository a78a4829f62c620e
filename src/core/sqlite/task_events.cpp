// The events side of task_queue.hpp: event kinds by name and EventReceiver, the bounded queue of
// one listener that marks what it had to drop as one `lagged` event.
#include <algorithm>

#include "core/sqlite/task_queue.hpp"

namespace qm::core {

std::string_view event_kind_name(TaskEvent::Kind kind) {
    switch (kind) {
        case TaskEvent::Kind::submitted: return "submitted";
        case TaskEvent::Kind::started: return "started";
        case TaskEvent::Kind::completed: return "completed";
        case TaskEvent::Kind::failed: return "failed";
        case TaskEvent::Kind::cancelled: return "cancelled";
        case TaskEvent::Kind::expired: return "expired";
        case TaskEvent::Kind::dead_lettered: return "dead_lettered";
        case TaskEvent::Kind::lagged: return "lagged";
        case TaskEvent::Kind::closed: return "closed";
    }
    return "unknown";
}

void EventReceiver::push(const TaskEvent& event) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (events_.size() >= capacity_) {
            ++missed_;
            return;
        }
        // The lag marker goes where the lost events were, before anything newer.
        if (missed_ > 0) {
            events_.push_back(TaskEvent{TaskEvent::Kind::lagged, {}, {}, false, missed_});
            missed_ = 0;
        }
        events_.push_back(event);
    }
    cv_.notify_one();
}

void EventReceiver::close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (missed_ > 0) {
            events_.push_back(TaskEvent{TaskEvent::Kind::lagged, {}, {}, false, missed_});
            missed_ = 0;
        }
        events_.push_back(TaskEvent{TaskEvent::Kind::closed, {}, {}, false, 0});
        closed_ = true;
    }
    cv_.notify_all();
}

std::optional<TaskEvent> EventReceiver::recv(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !events_.empty() || missed_ > 0 || closed_; })) return std::nullopt;
    if (!events_.empty()) {
        TaskEvent event = std::move(events_.front());
        events_.pop_front();
        if (event.kind == TaskEvent::Kind::closed) events_.push_back(event);  // stays closed
        return event;
    }
    if (missed_ > 0) {
        TaskEvent lag{TaskEvent::Kind::lagged, {}, {}, false, missed_};
        missed_ = 0;
        return lag;
    }
    return TaskEvent{TaskEvent::Kind::closed, {}, {}, false, 0};
}

}  // namespace qm::core
