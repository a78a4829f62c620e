/*
 * Registers the folder browser's two commands; get_subdirs checks the requested folder against the
 * same roots that get_folder_roots hands out, or the asset scope, before listing it.
 */
#include "app/ipc/folder_ipc.hpp"

#include "service/library/scope/asset_scope.hpp"
#include "records/json_codec.hpp"
#include "service/library/folders/folder_listing.hpp"

namespace qm::app {

void register_folder_commands(Dispatcher& d) {
    d.add_off_thread("get_subdirs", [](const CallContext& call) -> IpcResult {
        auto dir = call.arg<std::string>("dir");
        if (!dir) return std::unexpected(dir.error());
        // Must come before list_subdirs, so a refused folder is never listed. The lambda reduces
        // the scope's result to yes or no, and its error text is dropped.
        auto allowed = service::check_browsable(*dir, service::folder_roots(), [](const std::string& path) {
            return service::asset_scope().check(path).has_value();
        });
        if (!allowed) return std::unexpected(allowed.error());
        auto rows = service::list_subdirs(*dir);
        if (!rows) return std::unexpected(rows.error());
        return json::written(*rows);
    });
    d.add_off_thread("get_folder_roots", [](const CallContext&) -> IpcResult {
        return json::written(service::folder_roots());
    });
}

}  // namespace qm::app
