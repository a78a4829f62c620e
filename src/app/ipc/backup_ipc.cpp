/*
 * Adapts two backup commands to the service layer, which differ in how the destination is vetted:
 * a folder must be an absolute path, while a file must pass the dialog and extension check shared
 * with the album commands. Both return the first argument error before anything is written.
 */
#include "app/ipc/backup_ipc.hpp"

#include "app/ipc/album_ipc.hpp"
#include "service/library/backup_files.hpp"
#include "service/library/scope/asset_scope.hpp"

namespace qm::app {

void register_backup_commands(Dispatcher& d) {
    d.add_off_thread("write_backup_to_dir", [](const CallContext& call) -> IpcResult {
        auto dir = call.arg<std::string>("dir");
        if (!dir) return std::unexpected(dir.error());
        auto content = call.arg<std::string>("content");
        if (!content) return std::unexpected(content.error());
        // A relative folder would resolve against the process's working directory, which the
        // caller does not control, so it is refused before the service sees it.
        if (!std::filesystem::path(*dir).is_absolute())
            return service::out_of_scope(*dir);
        auto name = service::write_backup_to_dir(*dir, *content);
        if (!name) return std::unexpected(name.error());
        return nlohmann::json(*name);
    });
    d.add_off_thread("write_backup_to_file", [](const CallContext& call) -> IpcResult {
        auto path = call.arg<std::string>("path");
        if (!path) return std::unexpected(path.error());
        auto content = call.arg<std::string>("content");
        if (!content) return std::unexpected(content.error());
        auto target = dialog_file_with_extension(*path, {".json"});
        if (!target) return std::unexpected(target.error());
        if (auto r = service::write_backup_to_file(*target, *content); !r) return std::unexpected(r.error());
        return nlohmann::json();
    });
}

}  // namespace qm::app
