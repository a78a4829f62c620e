// search_counters: how big the library is and which engine serves it, and the removal of
// duplicate photo rows: the bodies of get_photo_total, get_db_count, get_inference_info and
// dedup_index. Each answers once; the database reads hold the connection lock for one
// statement, the vector count reads the current snapshot without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "db/sql/library_database.hpp"
#include "db/vec/vec_store.hpp"
#include "db/photo_library.hpp"
#include "platform/error.hpp"
#include "records/json_codec.hpp"

namespace qm::service {

inline constexpr std::string_view kEngineName = "ONNX Runtime (Chinese-CLIP ViT-B/16)";

struct EngineInfo {
    std::string engine_name;
    std::string execution_provider;
    bool clip_model_loaded = false;
    std::uint64_t image_count = 0;
    std::string model_dir;
    bool operator==(const EngineInfo&) const = default;
};

// Every photo row ("relational_db 未初始化" while the database is not open).
Result<std::int64_t> photo_total(db::LibraryDatabase* db);
// Live vector rows of the store's current snapshot; 0 without a store.
std::uint64_t embedded_count(const std::shared_ptr<db::VecStore>& store);
// get_db_count: embedded_count, logged with its time.
std::uint64_t db_count(const std::shared_ptr<db::VecStore>& store);
// clip_model_loaded only for a status whose clip_ready is JSON true; model_dir only when a text.
EngineInfo inference_info(const nlohmann::json& model_status, std::uint64_t image_count, std::string provider);
// get_inference_info: the same over the process's model service and store, logged.
EngineInfo current_inference_info();
// dedup_image_records through the facade, logged with its time.
Result<std::uint64_t> dedup_index(db::PhotoLibrary& vectors);

// The store the model service opened, or null.
std::shared_ptr<db::VecStore> current_store_or_null();

// A duration as the logs write it: "0ns", "850µs", "12.5ms", "30s".
std::string duration_text(std::chrono::nanoseconds d);

inline const auto& json_schema(json::Tag<EngineInfo>) {
    using S = EngineInfo;
    static const auto s = json::record("EngineInfo", json::field("engine_name", &S::engine_name),
                                       json::field("execution_provider", &S::execution_provider),
                                       json::field("clip_model_loaded", &S::clip_model_loaded),
                                       json::field("image_count", &S::image_count),
                                       json::field("model_dir", &S::model_dir));
    return s;
}

}  // namespace qm::service
