/*
 * Binds the settings commands to the bridge and service layers. The handlers that take arguments
 * read them first and return a parse error before anything is stored; a setter then passes on the
 * store's own error. Success is a JSON null, except for sync_set_page_memory, which answers the
 * merged record. The handlers hold no state of their own, and registration has to happen once,
 * before the commands are called.
 */
#include "app/ipc/settings_ipc.hpp"

#include "bridge/page_memory.hpp"
#include "bridge/settings.hpp"
#include "records/json_codec.hpp"
#include "service/library/settings_save.hpp"
#include "service/models/ml_settings.hpp"

namespace qm::app {
namespace {

// Turns a result that carries no value into a command's answer: an error passes through unchanged,
// success becomes JSON null.
IpcResult done(Result<void> r) {
    if (!r) return std::unexpected(r.error());
    return nlohmann::json(nullptr);
}

IpcResult get_ml_config(const CallContext&) { return json::written(service::ml_config()); }

IpcResult set_ml_config(const CallContext& call) {
    auto backend = call.arg<std::string>("computeBackend");
    if (!backend) return std::unexpected(backend.error());
    auto url = call.arg<std::string>("modelDownloadUrl");
    if (!url) return std::unexpected(url.error());
    return done(service::set_ml_config(*backend, *url));
}

IpcResult set_embed_batch(const CallContext& call) {
    auto value = call.arg<std::optional<std::uint64_t>>("value");
    // This catches only an argument that could not be read. An empty optional is a valid value
    // here and reaches the service as it is, with no default filled in.
    if (!value) return std::unexpected(value.error());
    return done(service::set_embed_batch(*value));
}

IpcResult reset_ep_cache(const CallContext&) { return done(service::reset_ep_cache()); }

IpcResult sync_set_behavior(const CallContext& call) {
    auto data = call.arg<nlohmann::json>("data");
    if (!data) return std::unexpected(data.error());
    // A save that fails is answered as such; the tray then keeps following the stored record.
    auto b = bridge::set_close_behavior(*data);
    if (!b) return std::unexpected(b.error());
    // There may be no host, and then the setting is stored but no tray is touched. The icon
    // follows the record that set_close_behavior returned, not the raw argument, so it matches
    // what was accepted.
    if (AppHost* host = call.host()) host->set_tray_visible(b->show_tray_icon);
    return nlohmann::json(nullptr);
}

}  // namespace

void register_settings_commands(Dispatcher& d) {
    d.add("sync_get_settings", [](const CallContext&) -> IpcResult { return json::to_value(bridge::ui_settings()); });
    d.add("sync_set_settings", [](const CallContext& call) -> IpcResult {
        auto data = call.arg<nlohmann::json>("data");
        if (!data) return std::unexpected(data.error());
        return done(service::save_ui_settings(*data));
    });
    d.add("sync_get_ai_config", [](const CallContext&) -> IpcResult { return ai_config_to_value(bridge::ai_config()); });
    d.add("sync_set_ai_config", [](const CallContext& call) -> IpcResult {
        auto data = call.arg<nlohmann::json>("data");
        if (!data) return std::unexpected(data.error());
        return done(bridge::set_ai_config(*data));
    });
    d.add("sync_get_behavior", [](const CallContext&) -> IpcResult { return json::to_value(bridge::close_behavior()); });
    d.add("sync_get_page_memory", [](const CallContext&) -> IpcResult { return json::to_value(bridge::page_memory()); });
    d.add("sync_set_page_memory", [](const CallContext& call) -> IpcResult {
        auto data = call.arg<nlohmann::json>("data");
        if (!data) return std::unexpected(data.error());
        auto saved = bridge::merge_page_memory(*data);
        if (!saved) return std::unexpected(saved.error());
        // Answers the record as it stands after the merge, which can hold more than the keys the
        // caller sent.
        return json::to_value(*saved);
    });
    d.add("sync_set_behavior", sync_set_behavior);
    d.add("get_ml_config", get_ml_config);
    d.add("set_ml_config", set_ml_config);
    d.add("set_embed_batch", set_embed_batch);
    d.add("reset_ep_cache", reset_ep_cache);
}

}  // namespace qm::app
