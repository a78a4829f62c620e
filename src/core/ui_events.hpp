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
void unsubscribe(std::uint64_t id);

}  // namespace qm::ui_events
