// embed_ipc: the indexing commands. embed_images_stream runs the full scan over the configured
// source folders (one run at a time), with its progress on the UI's channel (throttled to one
// value per 100 ms, closing values always sent) and as the "embed-progress" event; stop_embed
// cancels the run in progress. Without a loaded or loadable CLIP model the photos are stored as
// placeholders for the vector backfill.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/ipc_dispatcher.hpp"

namespace qm::app {

// A UI progress channel ({"__channel__": N}): messages go out as the event "channel".
class ProgressChannel {
public:
    explicit ProgressChannel(std::int64_t id, std::chrono::milliseconds interval = std::chrono::milliseconds(100))
        : id_(id), interval_(interval) {}
    // Reads {"__channel__": N}; nothing for any other value.
    static std::unique_ptr<ProgressChannel> from_arg(const nlohmann::json& arg);
    void send(const nlohmann::json& message);
    // Dropped when the last message went out less than the interval ago.
    void send_throttled(const nlohmann::json& message);

private:
    std::int64_t id_;
    std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

void register_embed_commands(Dispatcher& dispatcher);

}  // namespace qm::app
