/*
 * Registers the governor's commands as thin adapters that read or change its state through the
 * service. All use add, so the command table decides whether each runs on the caller's thread or
 * the runtime executor; none goes to the blocking executor.
 */
#include "app/ipc/governor_ipc.hpp"

#include "service/governor/governor_commands.hpp"
#include "records/governor_config_record.hpp"
#include "records/governor_status_record.hpp"

namespace qm::app {

void register_governor_commands(Dispatcher& d) {
    d.add("get_governor_config", [](const CallContext&) -> IpcResult {
        return json::written(service::get_governor_config());
    });
    d.add("set_governor_config", [](const CallContext& call) -> IpcResult {
        auto raw = call.arg<nlohmann::json>("config");
        if (!raw) return std::unexpected(raw.error());
        // Parsed in full before the service sees it, so a malformed config changes nothing and is
        // reported under `config`.
        auto config = governor_config_from_value(*raw);
        if (!config) return invalid_arg("config", call.command(), config.error().message);
        if (auto done = service::set_governor_config(*config); !done) return std::unexpected(done.error());
        // A default-built tree is JSON null, the answer of a command with no value to return.
        return nlohmann::json();
    });
    d.add("report_user_activity", [](const CallContext&) -> IpcResult {
        service::report_user_activity();
        return nlohmann::json();
    });
    d.add("get_system_load", [](const CallContext&) -> IpcResult {
        return json::written(service::get_system_load());
    });
    d.add("set_blurhash_paused", [](const CallContext& call) -> IpcResult {
        // Only a JSON boolean is accepted: 1 or "true" is refused and the paused state stays as it
        // was.
        auto paused = call.arg<bool>("paused");
        if (!paused) return std::unexpected(paused.error());
        service::set_blurhash_paused(*paused);
        return nlohmann::json();
    });
}

}  // namespace qm::app
