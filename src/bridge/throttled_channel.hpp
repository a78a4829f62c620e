// throttled_channel: a UI progress channel (the command argument {"__channel__": N}, each
// message sent as the event "channel" with {"id": N, "message": ...}) that lets ordinary updates
// through at most once per 100 ms and drops the rest, while updates that must arrive (a run
// that finished, stopped or failed) go through `send` unconditionally. Copies share the channel
// and its last-send time, so one window covers every copy. Any thread may send.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/clock.hpp"
#include "platform/error.hpp"
#include "records/json_text.hpp"

namespace qm::bridge {

class ThrottledChannel {
public:
    using Send = std::function<Result<void>(const json::Text& message)>;

    // Over any sender (tests); the first throttled update passes.
    explicit ThrottledChannel(Send send, core::Clock& clock = core::system_clock(),
                              core::Clock::duration interval = std::chrono::milliseconds(100));
    // The UI's channel argument {"__channel__": N}; nothing for any other value.
    static std::optional<ThrottledChannel> from_arg(const json::Value& arg);

    // Messages go out as written (json::written of the record); a tree is its own text.
    // At once, whatever the time since the last send; leaves the window alone.
    Result<void> send(const json::Text& message) const;
    // Dropped (success) inside the window of the last throttled send; a send that fails still
    // opens a new window. Errors: "Channel send failed: {}".
    Result<void> send_throttled(const json::Text& message) const;

private:
    struct State {
        Send send;
        core::Clock* clock;
        core::Clock::duration interval;
        std::mutex mutex;
        core::Clock::time_point last;
    };
    std::shared_ptr<State> state_;
};

}  // namespace qm::bridge
