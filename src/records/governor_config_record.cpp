/*
 * Reads the two thresholds from text or a parsed tree through the same codec; only the text route
 * also refuses anything trailing the value.
 */
#include "records/governor_config_record.hpp"

namespace qm {

Result<ResourceGovernorConfig> parse_governor_config(std::string_view text) {
    return json::parse<ResourceGovernorConfig>(text);
}

Result<ResourceGovernorConfig> governor_config_from_value(const json::Value& value) {
    return json::from_value<ResourceGovernorConfig>(value);
}

std::string governor_config_writer(const ResourceGovernorConfig& config) { return json::to_pretty_text(config); }

}  // namespace qm
