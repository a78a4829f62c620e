/*
 * Offers the update check and the download with install as commands, both off-thread, plus a plain
 * query for whether a feed exists. Progress travels from the updater's callback through a channel
 * to the UI, while the final outcome is the command's own answer.
 */
#include "app/ipc/update_ipc.hpp"

#include "bridge/throttled_channel.hpp"
#include "records/json_codec.hpp"
#include "service/updates/updater.hpp"

namespace qm::app {

void register_update_commands(Dispatcher& d) {
    d.add("has_update_feed", [](const CallContext&) -> IpcResult { return nlohmann::json(service::has_update_feed()); });
    d.add_off_thread("check_for_updates", [](const CallContext&) -> IpcResult {
        auto info = service::check_for_updates(service::process_updater_deps());
        if (!info) return std::unexpected(info.error());
        return json::written(*info);
    });
    d.add_off_thread("download_and_install_update", [](const CallContext& call) -> IpcResult {
        // Missing arguments and a missing onProgress both become JSON null, which leaves from_arg
        // as the one place that decides whether a channel was given.
        const auto raw = call.args().is_object() && call.args().contains("onProgress") ? call.args()["onProgress"]
                                                                                         : nlohmann::json();
        const auto channel = bridge::ThrottledChannel::from_arg(raw);
        if (!channel) return invalid_arg("onProgress", call.command(), "expected a progress channel");
        // Every message goes out: the UI's bar follows each chunk; a lost message is dropped.
        auto done = service::download_and_install_update(
            service::process_updater_deps(), [&channel](const UpdateProgress& p) { (void)channel->send(json::written(p)); });
        if (!done) return std::unexpected(done.error());
        return nlohmann::json(nullptr);
    });
}

}  // namespace qm::app
