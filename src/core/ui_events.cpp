#include "core/ui_events.hpp"
#include "core/written_event.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace qm::ui_events {
namespace {

struct Subscription {
    Listener listener;
    int running = 0;       // calls in progress, on any thread
    bool removed = false;  // unsubscribed: no call starts any more
};

struct Registry {
    std::mutex mutex;
    std::condition_variable call_ended;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::shared_ptr<Subscription>> listeners;
};

Registry& registry() {
    static Registry r;
    return r;
}

// The subscriptions this thread is calling right now, innermost last: an unsubscribe from inside
// a listener cannot wait for the call it is part of.
thread_local std::vector<const Subscription*> t_calling;

class Call {
public:
    Call(Registry& r, const std::shared_ptr<Subscription>& s) : r_(r), s_(s) { t_calling.push_back(s.get()); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() {
        t_calling.pop_back();
        std::lock_guard lock(r_.mutex);
        --s_->running;
        if (s_->removed) r_.call_ended.notify_all();
    }

private:
    Registry& r_;
    const std::shared_ptr<Subscription>& s_;
};

void deliver(const Event& event) {
    auto& r = registry();
    std::vector<std::shared_ptr<Subscription>> targets;
    {
        std::lock_guard lock(r.mutex);
        targets.reserve(r.listeners.size());
        for (auto& [id, s] : r.listeners) targets.push_back(s);
    }
    // Listeners are called without the lock (they may emit or unsubscribe); one unsubscribed since
    // the copy is skipped, so none starts once its unsubscribe has returned.
    for (auto& s : targets) {
        {
            std::lock_guard lock(r.mutex);
            if (s->removed) continue;
            ++s->running;
        }
        const Call call(r, s);
        s->listener(event);
    }
}

}  // namespace

void emit(std::string_view name, const nlohmann::json& payload) {
    deliver(Event{std::string(name), payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

void emit_written(std::string_view name, const json::Text& payload) { deliver(Event{std::string(name), payload.str()}); }

std::uint64_t subscribe(Listener listener) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto id = r.next_id++;
    auto s = std::make_shared<Subscription>();
    s->listener = std::move(listener);
    r.listeners.emplace(id, std::move(s));
    return id;
}

void unsubscribe(std::uint64_t id) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    const auto it = r.listeners.find(id);
    if (it == r.listeners.end()) return;
    const auto s = it->second;
    s->removed = true;
    r.listeners.erase(it);
    // A listener's owner is often freed right after this returns: wait for the calls other threads
    // are making, but not for this thread's own (an unsubscribe from inside the listener).
    const auto own = std::count(t_calling.begin(), t_calling.end(), s.get());
    r.call_ended.wait(lock, [&] { return s->running == own; });
}

}  // namespace qm::ui_events
