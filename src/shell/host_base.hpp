// host_base: the shell commands both hosts share ("plugin:<group>|<command>"):
// application info, events, start at login, the opener (GIO, never a shell) and
// dialogs, whose returned paths join the asset scope. Window commands and the
// dialogs themselves are the concrete host's.
#pragma once

#include <string>

#include "app/app_host.hpp"

namespace qm::shell {

class HostBase : public app::AppHost {
public:
    std::optional<Result<nlohmann::json>> shell_command(const std::string& name, const nlohmann::json& args) override;

protected:
    // "minimize", "toggle_maximize", "is_maximized" ...; nullopt for a name it does not serve.
    virtual std::optional<Result<nlohmann::json>> window_command(const std::string& command,
                                                                 const nlohmann::json& args) = 0;
    // kind "open", "save" or "message": the chosen path(s), null when cancelled.
    virtual Result<nlohmann::json> run_dialog(const std::string& kind, const nlohmann::json& args) = 0;
};

// Opens a URL (http, https, mailto, tel only) or a file with the desktop's default handler.
Result<void> open_url(const std::string& url);
Result<void> open_path(const std::string& path);
// Shows the item in the file manager (FileManager1.ShowItems), else opens its folder.
Result<void> reveal_in_folder(const std::string& path);

}  // namespace qm::shell
