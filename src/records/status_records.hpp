// status_records: the status answers the UI polls (inference engine, model load) and the
// compute settings answer get_ml_config, written with json::to_text in declared order, absent
// options as null. The governor's status and thresholds have their own modules; config.json's
// members are app_config_record's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json_codec.hpp"

namespace qm {

struct InferenceInfo {
    std::string engine_name;
    std::string execution_provider;
    bool clip_model_loaded = false;
    std::uint64_t image_count = 0;
    std::string model_dir;
    bool operator==(const InferenceInfo&) const = default;
};

struct ModelLoadResult {
    bool started = false;
    bool loaded = false;
    std::optional<std::string> load_error;  // null on success
    bool operator==(const ModelLoadResult&) const = default;
};

struct MlConfig {
    std::vector<std::string> image_dirs;
    std::string compute_backend;
    std::string model_download_url;
    std::string model_download_url_txt;
    bool operator==(const MlConfig&) const = default;
};

inline const auto& json_schema(json::Tag<InferenceInfo>) {
    using S = InferenceInfo;
    static const auto s = json::record(
        "InferenceInfo", json::field("engine_name", &S::engine_name),
        json::field("execution_provider", &S::execution_provider),
        json::field("clip_model_loaded", &S::clip_model_loaded), json::field("image_count", &S::image_count),
        json::field("model_dir", &S::model_dir));
    return s;
}

inline const auto& json_schema(json::Tag<ModelLoadResult>) {
    using S = ModelLoadResult;
    static const auto s = json::record("ModelLoadResult", json::field("started", &S::started),
                                       json::field("loaded", &S::loaded), json::field("load_error", &S::load_error));
    return s;
}

inline const auto& json_schema(json::Tag<MlConfig>) {
    using S = MlConfig;
    static const auto s = json::record("MlConfig", json::field("image_dirs", &S::image_dirs),
                                       json::field("compute_backend", &S::compute_backend),
                                       json::field("model_download_url", &S::model_download_url),
                                       json::field("model_download_url_txt", &S::model_download_url_txt));
    return s;
}

}  // namespace qm
