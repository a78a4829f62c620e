/*
 * Gives the config records their JSON readers and writers as thin calls into the codec, and finds
 * a key's position in AppConfig's schema.
 */
#include "records/app_config_record.hpp"

namespace qm {

Result<AppConfig> parse_app_config(std::string_view text) { return json::parse<AppConfig>(text); }
Result<AppConfig> app_config_from_value(const json::Value& value) { return json::from_value<AppConfig>(value); }
Result<AiConfig> ai_config_from_value(const json::Value& value) { return json::from_value<AiConfig>(value); }
Result<FailedEp> failed_ep_from_value(const json::Value& value) { return json::from_value<FailedEp>(value); }

std::string app_config_to_text(const AppConfig& config) { return json::to_pretty_text(config); }
json::Value app_config_to_value(const AppConfig& config) { return json::to_value(config); }
json::Value ai_config_to_value(const AiConfig& config) { return json::to_value(config); }

std::optional<std::size_t> match_app_config_key(std::string_view key) {
    std::optional<std::size_t> found;
    std::apply(
        [&](const auto&... fields) {
            // The fold visits the fields in schema order and advances i on each, matched or not,
            // so "theme" gives 2. Testing found first keeps the earliest match.
            std::size_t i = 0;
            ((!found && fields.key == key ? void(found = i) : void(), ++i), ...);
        },
        json_schema(json::Tag<AppConfig>{}).fields);
    return found;
}

}  // namespace qm
