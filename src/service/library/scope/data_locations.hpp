// data_locations: the places on disk the privacy settings list: the data folder, its vector
// file, photo database, thumbnail cache and model folder, and the automatic-backup folder. The
// shell may open a file manager on exactly these (open_in_explorer), while the page still cannot
// read them through the asset endpoint: they are not added to the asset scope. The backup folder
// is the page's choice, kept in the page's storage: the back end knows it as a folder holding
// the backups it wrote (write_backup_to_dir), or, in the run the folder was picked, through the
// native dialog's answer, which the asset scope holds.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/error.hpp"

namespace qm::service {

std::vector<std::filesystem::path> data_locations();  // under platform::app_data_dir()

// The data folder's secrets (the settings' key file): the asset scope keeps them out under any
// name, a hard link in a source folder included (AssetScope::keep_secret).
std::vector<std::filesystem::path> data_folder_secrets();

// The resolved path when `path` lies in the asset scope or is one of the data locations or a
// backup folder itself (nothing below them); otherwise the asset scope's error.
Result<std::filesystem::path> check_openable(const std::filesystem::path& path);

}  // namespace qm::service
