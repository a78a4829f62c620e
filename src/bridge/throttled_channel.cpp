#include "bridge/throttled_channel.hpp"

#include "core/ui_events.hpp"

namespace qm::bridge {

ThrottledChannel::ThrottledChannel(Send send, core::Clock& clock, core::Clock::duration interval)
    : state_(std::make_shared<State>()) {
    state_->send = std::move(send);
    state_->clock = &clock;
    state_->interval = interval;
    state_->last = clock.now() - std::chrono::seconds(1);
    if (state_->last > clock.now() - interval) state_->last = clock.now() - interval;
}

std::optional<ThrottledChannel> ThrottledChannel::from_arg(const json::Value& arg) {
    if (!arg.is_object()) return std::nullopt;
    const auto it = arg.find("__channel__");
    if (it == arg.end() || !it->is_number_integer()) return std::nullopt;
    const auto id = it->get<std::int64_t>();
    return ThrottledChannel([id](const json::Value& message) -> Result<void> {
        json::Value body = json::Value::object();
        body["id"] = id;
        body["message"] = message;
        ui_events::emit("channel", body);
        return {};
    });
}

Result<void> ThrottledChannel::send(const json::Value& message) const {
    try {
        if (auto r = state_->send(message); !r) return fail("Channel send failed: {}", r.error().message);
    } catch (const std::exception& e) {
        return fail("Channel send failed: {}", e.what());
    }
    return {};
}

Result<void> ThrottledChannel::send_throttled(const json::Value& message) const {
    const auto now = state_->clock->now();
    {
        std::lock_guard lock(state_->mutex);
        const auto elapsed = now > state_->last ? now - state_->last : core::Clock::duration::zero();
        if (elapsed < state_->interval) return {};
        state_->last = now;
    }
    return send(message);
}

}  // namespace qm::bridge
