// governor_config: the governor's two load thresholds and their JSON forms.
// The file `governor.json` lives in <roaming>/clip-quillmere/tarnwick/. Readers accept an
// object with both keys (a repeated known key is an error, other keys are skipped) or an
// array [cpu, memory]; any JSON number becomes the nearest 32-bit float, unbounded. The file
// is written pretty with the shortest float text that reads back as the same float.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.hpp"

namespace qm::core {

struct ResourceGovernorConfig {
    float cpu_threshold = 0.85f;
    float memory_threshold = 0.80f;
};

Result<ResourceGovernorConfig> parse_governor_config(std::string_view text);           // whole document
Result<ResourceGovernorConfig> governor_config_from_value(const nlohmann::json& value);  // parsed argument

std::string governor_config_file_text(const ResourceGovernorConfig& config);
// The IPC result form: each threshold as the double nearest its shortest float text (0.85, not 0.8500000238).
nlohmann::json governor_config_to_json(const ResourceGovernorConfig& config);

std::filesystem::path governor_config_path();  // from platform::roaming_data_dir()

// Missing, unreadable or malformed: the defaults (nothing is logged or rewritten).
// Creates the `clip-quillmere` folder first, errors ignored.
ResourceGovernorConfig load_governor_config(const std::filesystem::path& file);
// Creates the folder, then replaces the file through a temp file in the same folder.
Result<void> save_governor_config(const ResourceGovernorConfig& config, const std::filesystem::path& file);

}  // namespace qm::core
