// dialog_browser: the open and save dialogs where no native one exists (a browser on --serve):
// the page's own browser lists a folder with browse_dialog_folder and hands the chosen path to
// choose_dialog_path, whose answer is the native dialog's (the path, now in the asset scope).
// Both keep the folder browser's scope: the home folder, the mounted drives and the asset scope,
// compared after realpath. Extensions are compared lower-cased, without the dot ("zip", "json");
// an empty list takes every file. Blocks its thread briefly on the file system.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "service/library/folders/folder_listing.hpp"

namespace qm::shell {

struct DialogScope {
    std::vector<service::FolderRoot> roots;
    std::function<bool(const std::string&)> also_allowed;  // the asset scope
};
DialogScope app_dialog_scope();

// {"folders": [{name, path, has_images}], "files": [{name, path, size}]} of `dir`, each sorted
// like the folder browser's list; hidden files are left out.
Result<nlohmann::json> browse_dialog_folder(const DialogScope& scope, const std::string& dir,
                                            const std::vector<std::string>& extensions);

// kind "open": an existing regular file; kind "save": a new or regular file in an existing
// folder. Refusals are invalid_argument errors naming the path.
Result<std::string> check_dialog_choice(const DialogScope& scope, const std::string& kind, const std::string& path,
                                        const std::vector<std::string>& extensions);

// The shell commands "plugin:dialog|browse" {dir, extensions} and "plugin:dialog|choose"
// {kind, path, extensions}; a chosen path joins the asset scope as a native dialog's does.
std::optional<Result<nlohmann::json>> dialog_browser_command(const std::string& name, const nlohmann::json& args);

}  // namespace qm::shell
