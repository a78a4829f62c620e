// ui_events: the back end's events to the web UI (name + JSON payload).
// Any thread may emit; subscribers (the loopback server's event streams) receive every
// event emitted after they subscribed, in emit order per emitting thread. An event
// emitted while nobody listens is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm::ui_events {

struct Event {
    std::string name;
    std::string data;  // the payload as compact JSON text
};

using Listener = std::function<void(const Event&)>;

void emit(std::string_view name, const nlohmann::json& payload);

// The listener runs on the emitting thread and must not block; returns an id for unsubscribe.
std::uint64_t subscribe(Listener listener);
// Once this returns the listener is not running and never runs again, so what it captured may be
// freed. It waits for calls in progress on other threads (hold no lock such a call takes); called
// from inside the listener, it does not wait for that call.
void unsubscribe(std::uint64_t id);

}  // namespace qm::ui_events
