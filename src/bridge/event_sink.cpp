/*
 * Forwards named JSON events to the UI event stream, and shields senders from an empty or throwing
 * sink.
 */
#include "bridge/event_sink.hpp"

#include "core/ui_events.hpp"

namespace qm::bridge {

EventSink ui_event_sink() {
    return [](std::string_view name, const json::Value& payload) { ui_events::emit(name, payload); };
}

void send_event(const EventSink& sink, std::string_view name, const json::Value& payload) noexcept {
    try {
        if (sink) sink(name, payload);
    } catch (...) {
    }
}

}  // namespace qm::bridge
