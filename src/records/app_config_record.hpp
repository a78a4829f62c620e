// app_config_record: the record of config.json (AppConfig with AiConfig and FailedEp) and its
// JSON forms. Field order is the order written; a key missing from a file takes the value the
// schema gives (auto_index_enabled true, auto_index_delay_secs 5, auto_index_batch_size 20,
// embedding_provider "local-ort" inside a present `ai`), while a default-constructed AppConfig
// is the record for "no settings at all" (false, 0, 0, empty provider).
// These forms carry api_key as it is held in the record; protecting it for the file is the
// settings file's job (core/config).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/json_codec.hpp"

namespace qm {

struct FailedEp {
    std::string ep;           // provider name, lower case ("directml")
    std::uint64_t at = 0;     // Unix seconds of the failure
    bool operator==(const FailedEp&) const = default;
};

struct AiConfig {
    std::string embedding_provider;
    std::optional<std::string> chat_provider;
    std::optional<std::string> api_key;
    bool operator==(const AiConfig&) const = default;
};

struct AppConfig {
    std::vector<std::string> image_dirs;
    std::map<std::string, std::vector<std::string>> excluded_subdirs;
    std::string theme;
    std::string language;
    std::uint32_t photos_per_page = 0;
    std::optional<std::string> compute_backend;
    std::optional<std::uint64_t> embed_batch;
    std::optional<std::string> model_download_url;
    std::optional<std::string> model_download_url_txt;
    std::optional<std::string> cached_ep;
    std::vector<FailedEp> failed_eps;
    bool ep_probed = false;
    std::optional<std::string> ep_probe_in_progress;
    bool auto_index_enabled = false;
    bool auto_index_default_applied = false;
    std::uint64_t auto_index_delay_secs = 0;
    std::uint64_t auto_index_batch_size = 0;
    AiConfig ai;
    bool operator==(const AppConfig&) const = default;
};

inline const auto& json_schema(json::Tag<FailedEp>) {
    static const auto s =
        json::record("FailedEp", json::required("ep", &FailedEp::ep), json::required("at", &FailedEp::at));
    return s;
}

inline const auto& json_schema(json::Tag<AiConfig>) {
    static const auto s = json::record("AiConfig", json::field("embedding_provider", &AiConfig::embedding_provider, "local-ort"),
                                       json::field("chat_provider", &AiConfig::chat_provider),
                                       json::field("api_key", &AiConfig::api_key));
    return s;
}

inline const auto& json_schema(json::Tag<AppConfig>) {
    static const auto s = json::record(
        "AppConfig", json::field("image_dirs", &AppConfig::image_dirs),
        json::field("excluded_subdirs", &AppConfig::excluded_subdirs), json::field("theme", &AppConfig::theme),
        json::field("language", &AppConfig::language), json::field("photos_per_page", &AppConfig::photos_per_page),
        json::field("compute_backend", &AppConfig::compute_backend), json::field("embed_batch", &AppConfig::embed_batch),
        json::field("model_download_url", &AppConfig::model_download_url),
        json::field("model_download_url_txt", &AppConfig::model_download_url_txt),
        json::field("cached_ep", &AppConfig::cached_ep), json::field("failed_eps", &AppConfig::failed_eps),
        json::field("ep_probed", &AppConfig::ep_probed),
        json::field("ep_probe_in_progress", &AppConfig::ep_probe_in_progress),
        json::field("auto_index_enabled", &AppConfig::auto_index_enabled, true),
        json::field("auto_index_default_applied", &AppConfig::auto_index_default_applied),
        json::field("auto_index_delay_secs", &AppConfig::auto_index_delay_secs, 5u),
        json::field("auto_index_batch_size", &AppConfig::auto_index_batch_size, 20u),
        json::field("ai", &AppConfig::ai));
    return s;
}

// Readers: whole JSON text (strict, as config.json is read) or an already parsed value.
Result<AppConfig> parse_app_config(std::string_view text);
Result<AppConfig> app_config_from_value(const json::Value& value);
Result<AiConfig> ai_config_from_value(const json::Value& value);
Result<FailedEp> failed_ep_from_value(const json::Value& value);

// Writers: the file's pretty text (eighteen keys in field order, absent optionals as null)
// and the JSON-object form (keys sorted).
std::string app_config_to_text(const AppConfig& config);
json::Value app_config_to_value(const AppConfig& config);
json::Value ai_config_to_value(const AiConfig& config);

// The field index (0-based, field order) a member name names, compared exactly; none otherwise.
std::optional<std::size_t> match_app_config_key(std::string_view key);

}  // namespace qm
