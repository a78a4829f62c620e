// dir_exclusions: the excluded sub-folders of a source folder as the folder settings read and
// replace them (config.json's excluded_subdirs, under the folder's key form: case kept). The
// texts go back exactly as the UI saved them (its exclusion panel matches them against the
// sub-folder listing's `path`), each distinct text once. Writes go through core/path_rules'
// setter, the one config writer; an unreadable file or a failed save is the caller's error.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data_dirs.hpp"
#include "platform/error.hpp"

namespace qm::service {

// Empty when config.json cannot be read (nothing is excluded then).
std::vector<std::string> get_dir_exclusions(std::string_view dir,
                                            const std::filesystem::path& config_dir = platform::config_dir());
Result<void> set_dir_exclusions(std::string_view dir, const std::vector<std::string>& excluded,
                                const std::filesystem::path& config_dir = platform::config_dir());

}  // namespace qm::service
