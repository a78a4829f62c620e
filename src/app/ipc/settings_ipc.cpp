#include "app/ipc/settings_ipc.hpp"

#include "bridge/settings.hpp"
#include "core/config.hpp"
#include "ml/engine/embed_batch.hpp"
#include "records/status_records.hpp"

namespace qm::app {
namespace {

IpcResult done(Result<void> r) {
    if (!r) return std::unexpected(r.error());
    return nlohmann::json(nullptr);
}

IpcResult done(Result<bool> r) {
    if (!r) return std::unexpected(r.error());
    return nlohmann::json(nullptr);
}

// No download address is built in: an unset address answers empty, so a settings form saved
// back never turns a placeholder into a configured source.
std::string configured_url(const std::optional<std::string>& url) { return url.value_or(std::string()); }

IpcResult get_ml_config(const CallContext&) {
    const AppConfig c = core::load_config().value_or(AppConfig{});
    MlConfig m{c.image_dirs, c.compute_backend.value_or("auto"), configured_url(c.model_download_url),
               configured_url(c.model_download_url_txt)};
    return json::written(m);
}

IpcResult set_ml_config(const CallContext& call) {
    auto backend = call.arg<std::string>("computeBackend");
    if (!backend) return std::unexpected(backend.error());
    auto url = call.arg<std::string>("modelDownloadUrl");
    if (!url) return std::unexpected(url.error());
    return done(core::edit_config([&](AppConfig& c) {
        c.compute_backend = *backend;
        c.model_download_url = *url;
        c.cached_ep.reset();  // the next engine start chooses its provider afresh
        c.failed_eps.clear();
        return true;
    }));
}

IpcResult set_embed_batch(const CallContext& call) {
    auto value = call.arg<std::optional<std::uint64_t>>("value");
    if (!value) return std::unexpected(value.error());
    if (*value && (**value == 0 || **value > ml::kMaxEmbedBatch))
        return fail("推理批大小必须在 1 到 256 之间，当前为 {}", **value);
    auto saved = core::edit_config([&](AppConfig& c) {
        c.embed_batch = *value;
        return true;
    });
    if (!saved) return std::unexpected(saved.error());
    ml::lock_embed_batch(*value ? std::optional<std::size_t>(**value) : std::nullopt);
    return nlohmann::json(nullptr);
}

IpcResult reset_ep_cache(const CallContext&) {
    return done(core::edit_config([](AppConfig& c) {
        c.cached_ep.reset();
        c.failed_eps.clear();
        return true;
    }));
}

IpcResult sync_set_behavior(const CallContext& call) {
    auto data = call.arg<nlohmann::json>("data");
    if (!data) return std::unexpected(data.error());
    // A save that fails is answered as such; the tray then keeps following the stored record.
    auto b = bridge::set_close_behavior(*data);
    if (!b) return std::unexpected(b.error());
    if (AppHost* host = call.host()) host->set_tray_visible(b->show_tray_icon);
    return nlohmann::json(nullptr);
}

}  // namespace

void register_settings_commands(Dispatcher& d) {
    d.add("sync_get_settings", [](const CallContext&) -> IpcResult { return json::to_value(bridge::ui_settings()); });
    d.add("sync_set_settings", [](const CallContext& call) -> IpcResult {
        auto data = call.arg<nlohmann::json>("data");
        if (!data) return std::unexpected(data.error());
        return done(bridge::merge_settings(*data));
    });
    d.add("sync_get_ai_config", [](const CallContext&) -> IpcResult { return ai_config_to_value(bridge::ai_config()); });
    d.add("sync_set_ai_config", [](const CallContext& call) -> IpcResult {
        auto data = call.arg<nlohmann::json>("data");
        if (!data) return std::unexpected(data.error());
        return done(bridge::set_ai_config(*data));
    });
    d.add("sync_get_behavior", [](const CallContext&) -> IpcResult { return json::to_value(bridge::close_behavior()); });
    d.add("sync_set_behavior", sync_set_behavior);
    d.add("get_ml_config", get_ml_config);
    d.add("set_ml_config", set_ml_config);
    d.add("set_embed_batch", set_embed_batch);
    d.add("reset_ep_cache", reset_ep_cache);
}

}  // namespace qm::app
