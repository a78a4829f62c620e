// governor_config_record: ResourceGovernorConfig, the governor's two load thresholds, and its
// JSON forms (governor.json and the config commands). Both keys are required; any JSON number
// is taken as the nearest 32-bit float, without bounds; the array [cpu, memory] is accepted
// too. The file form is pretty, with each threshold's shortest float text (null when not finite).
#pragma once

#include <string>
#include <string_view>

#include "records/json_codec.hpp"

namespace qm {

struct ResourceGovernorConfig {
    float cpu_threshold = 0.85f;
    float memory_threshold = 0.80f;
    bool operator==(const ResourceGovernorConfig&) const = default;
};

inline const auto& json_schema(json::Tag<ResourceGovernorConfig>) {
    static const auto s = json::record("ResourceGovernorConfig",
                                       json::required("cpu_threshold", &ResourceGovernorConfig::cpu_threshold),
                                       json::required("memory_threshold", &ResourceGovernorConfig::memory_threshold));
    return s;
}

Result<ResourceGovernorConfig> parse_governor_config(std::string_view text);  // a whole document
Result<ResourceGovernorConfig> governor_config_from_value(const json::Value& value);
std::string governor_config_writer(const ResourceGovernorConfig& config);  // the file text
// The command result is json::written of the record: thresholds at their shortest float32 text
// (0.85, not 0.8500000238418579).

}  // namespace qm
