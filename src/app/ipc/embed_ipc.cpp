#include "app/ipc/embed_ipc.hpp"

#include "bridge/throttled_channel.hpp"
#include "core/log/logger.hpp"
#include "core/shared_state.hpp"
#include "service/indexing/embed_run.hpp"
#include "service/indexing/embed_task.hpp"

namespace qm::app {

namespace {

constexpr std::string_view kLog = "quillmere_lib::service::search";

IpcResult embed_images_stream(const CallContext& call, const ml::EmbeddingProvider& embeddings) {
    const auto channel = call.args().contains("onProgress")
                             ? bridge::ThrottledChannel::from_arg(call.args()["onProgress"])
                             : std::nullopt;
    // A failed channel send is the UI's loss only: the run goes on.
    const auto send = [&](const json::Text& m, bool throttled) {
        if (!channel) return;
        (void)(throttled ? channel->send_throttled(m) : channel->send(m));
    };
    auto status = service::run_embed_images(embeddings, std::make_shared<std::atomic<bool>>(false), send);
    if (!status) return std::unexpected(status.error());
    return nlohmann::json{{"status", *status}};
}

}  // namespace

void register_embed_commands(Dispatcher& d, const ml::EmbeddingProvider& embeddings) {
    // A run holds its thread for minutes: never one of the asynchronous runtime's.
    d.add_off_thread("embed_images_stream",
                     [&embeddings](const CallContext& call) { return embed_images_stream(call, embeddings); });
    d.add("stop_embed", [](const CallContext&) -> IpcResult {
        service::request_embed_stop();
        // The running flag stays until the stopped run has returned (the command clears it).
        core::embed_status()->lock()->status = "Stopped by user";
        log::info(kLog, "[Embed] Stop requested by user");
        return nlohmann::json{{"stopping", true}};
    });
}

}  // namespace qm::app
