// event_sink: where the bridge's events go once start-up has attached the shell: a named event
// with a JSON payload. The stores hold a sink only after registration; sending never fails the
// sender (a sink that throws is ignored).
#pragma once

#include <functional>
#include <string_view>

#include "records/json_writer.hpp"

namespace qm::bridge {

using EventSink = std::function<void(std::string_view name, const json::Value& payload)>;

// The loopback server's event stream (core/ui_events): what start-up attaches.
EventSink ui_event_sink();

// Calls the sink; whatever it throws is dropped.
void send_event(const EventSink& sink, std::string_view name, const json::Value& payload) noexcept;

}  // namespace qm::bridge
