// data_locations: the places on disk the privacy settings list: the data folder, its vector
// file, photo database, thumbnail cache and model folder. The shell may open a file manager on
// exactly these (open_in_explorer), while the page still cannot read them through the asset
// endpoint: they are not added to the asset scope.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/error.hpp"

namespace qm::app {

std::vector<std::filesystem::path> data_locations();  // under platform::app_data_dir()

// The resolved path when `path` lies in the asset scope or is one of the data locations
// itself (nothing below them); otherwise the asset scope's error.
Result<std::filesystem::path> check_openable(const std::filesystem::path& path);

}  // namespace qm::app
