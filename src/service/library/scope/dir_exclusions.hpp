// dir_exclusions: the excluded sub-folders of a source folder as the folder settings read and
// replace them (config.json's excluded_subdirs, under the folder's key form: case kept). The
// texts go back exactly as the UI saved them (its exclusion panel matches them against the
// sub-folder listing's `path`), each distinct text once. Writes go through core/path_rules'
// setter, the one config writer; an unreadable file or a failed save is the caller's error.
// Photos below a newly excluded sub-folder leave the index at once, as a removed folder's do,
// but those another source folder still holds.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data_dirs.hpp"
#include "platform/error.hpp"
#include "service/library/removals/index_clearing.hpp"

namespace qm::service {

// Empty when config.json cannot be read (nothing is excluded then).
std::vector<std::string> get_dir_exclusions(std::string_view dir,
                                            const std::filesystem::path& config_dir = platform::config_dir());
// Every entry must name a folder below `dir` (an absolute path without "." or ".." steps, its
// key form below the folder's), and `dir` must be a source folder of the settings unless the
// list is empty (which clears its entry, as after the folder's removal); otherwise nothing is
// saved and the error (invalid_argument) names the argument. After the save the photos below the
// entries that no source folder holds any more leave the index (a failure there, or a kill,
// leaves them noted in the removal_journal: the exclusion stands and the next start takes them
// out). Answers how many photos left.
Result<std::uint64_t> set_dir_exclusions(const IndexPlaces& places, std::string_view dir,
                                         const std::vector<std::string>& excluded);
// Only the check and the save (no library: tests of the settings alone).
Result<void> save_dir_exclusions(std::string_view dir, const std::vector<std::string>& excluded,
                                 const std::filesystem::path& config_dir = platform::config_dir());

}  // namespace qm::service
