// governor_config: where the governor keeps its thresholds and how they are read and saved.
// The file `governor.json` lives in <roaming>/clip-quillmere/tarnwick/ (its JSON form is the
// record's, records/governor_config_record).
#pragma once

#include <filesystem>

#include "platform/error.hpp"
#include "records/governor_config_record.hpp"

namespace qm::core {

std::filesystem::path governor_config_path();  // from platform::roaming_data_dir()

// Missing, unreadable or malformed: the defaults, silently; the file is not rewritten.
// Creates the `clip-quillmere` folder first, errors ignored.
ResourceGovernorConfig load_governor_config(const std::filesystem::path& file);
// Creates the folder (errors ignored), then replaces the file crash-safely.
Result<void> save_governor_config(const ResourceGovernorConfig& config, const std::filesystem::path& file);

}  // namespace qm::core
