/*
 * Sends JSON messages to a UI channel through a sender function and limits how often ordinary
 * updates go out. send_throttled checks and moves the window, then hands over to send, which turns
 * both a failed result and a thrown std::exception into one error.
 */
#include "bridge/throttled_channel.hpp"

#include "core/written_event.hpp"

namespace qm::bridge {

ThrottledChannel::ThrottledChannel(Send send, core::Clock& clock, core::Clock::duration interval)
    : state_(std::make_shared<State>()) {
    state_->send = std::move(send);
    state_->clock = &clock;
    state_->interval = interval;
    // Starts the window in the past, by one second or by the interval if that is longer, so the
    // first throttled update passes: an interval of 5 s puts it five seconds back.
    state_->last = clock.now() - std::chrono::seconds(1);
    if (state_->last > clock.now() - interval) state_->last = clock.now() - interval;
}

std::optional<ThrottledChannel> ThrottledChannel::from_arg(const json::Value& arg) {
    if (!arg.is_object()) return std::nullopt;
    const auto it = arg.find("__channel__");
    if (it == arg.end() || !it->is_number_integer()) return std::nullopt;
    const auto id = it->get<std::int64_t>();
    return ThrottledChannel([id](const json::Text& message) -> Result<void> {
        // Written around the message, which keeps its record's key order and float text.
        ui_events::emit_written("channel",
                                json::Text::raw(R"({"id":)" + std::to_string(id) + R"(,"message":)" + message.str() + "}"));
        return {};
    });
}

Result<void> ThrottledChannel::send(const json::Text& message) const {
    try {
        if (auto r = state_->send(message); !r) return fail("Channel send failed: {}", r.error().message);
    } catch (const std::exception& e) {
        return fail("Channel send failed: {}", e.what());
    }
    return {};
}

Result<void> ThrottledChannel::send_throttled(const json::Text& message) const {
    const auto now = state_->clock->now();
    {
        std::lock_guard lock(state_->mutex);
        // A clock that stepped back counts as no time passed.
        const auto elapsed = now > state_->last ? now - state_->last : core::Clock::duration::zero();
        if (elapsed < state_->interval) return {};
        // Moved under the lock before sending, so a second thread in the same window is dropped,
        // while a slow send holds nobody up.
        state_->last = now;
    }
    return send(message);
}

}  // namespace qm::bridge
