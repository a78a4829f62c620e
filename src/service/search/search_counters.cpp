/*
 * Reports how many photos and vectors the library holds and the state of the inference engine, and
 * runs the removal of duplicate records with its time logged. embedded_count is the base for both
 * vector figures: db_count adds logging, and current_inference_info passes the count with the
 * model status to inference_info, which only assembles the record from its arguments. A missing
 * store counts as 0, whereas a missing database is an error.
 */
#include "service/search/search_counters.hpp"

#include "core/log/logger.hpp"
#include "db/photo_lookup.hpp"
#include "service/models/ml_service.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::service::search";

// Up to three decimals, trailing zeros dropped.
std::string trimmed(double v) {
    // Three decimals guarantee a point in the text, so stripping zeros stops there at the latest
    // and never eats into the whole number: 12.5 goes from 12.500 to 12.5, and 30 from 30.000
    // through 30. to 30.
    std::string s = fmt::format("{:.3f}", v);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
    // A negative duration is shown as 0ns. Otherwise the largest unit that reaches 1 is used, so
    // 1'234'567 ns becomes 1.235ms.
    const auto ns = d.count() < 0 ? 0 : d.count();
    if (ns >= 1'000'000'000) return trimmed(static_cast<double>(ns) / 1e9) + "s";
    if (ns >= 1'000'000) return trimmed(static_cast<double>(ns) / 1e6) + "ms";
    if (ns >= 1'000) return trimmed(static_cast<double>(ns) / 1e3) + "µs";
    return fmt::format("{}ns", ns);
}

Result<std::int64_t> photo_total(db::LibraryDatabase* db) {
    if (db == nullptr) return fail_text("relational_db 未初始化");
    return db::count_all_photos(*db);
}

std::uint64_t embedded_count(const std::shared_ptr<db::VecStore>& store) {
    if (!store) return 0;
    return store->current_snapshot()->live_rows();
}

std::uint64_t db_count(const std::shared_ptr<db::VecStore>& store) {
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t count = embedded_count(store);
    log::info(kLog, "[DB] get_db_count returned {}, elapsed={}", count,
              duration_text(std::chrono::steady_clock::now() - start));
    return count;
}

EngineInfo inference_info(const nlohmann::json& model_status, std::uint64_t image_count, std::string provider) {
    // A status that is not an object gives an EngineInfo with the model not loaded and an empty
    // directory, not an exception.
    const bool object = model_status.is_object();
    const auto clip = object ? model_status.find("clip_ready") : model_status.end();
    const auto dir = object ? model_status.find("model_dir") : model_status.end();
    EngineInfo info;
    info.engine_name = std::string(kEngineName);
    info.execution_provider = std::move(provider);
    // The type is tested before get, which throws on a mismatch; a clip_ready holding the text
    // "true" therefore counts as not loaded.
    info.clip_model_loaded = object && clip != model_status.end() && clip->is_boolean() && clip->get<bool>();
    info.image_count = image_count;
    if (object && dir != model_status.end() && dir->is_string()) info.model_dir = dir->get<std::string>();
    return info;
}

EngineInfo current_inference_info() {
    log::info(kLog, "[InferenceInfo] === get_inference_info called ===");
    const auto status = model_status().to_json();
    const std::uint64_t count = embedded_count(current_store_or_null());
    // status is const, and indexing a const JSON object with an absent key is undefined, so
    // contains has to come first.
    log::info(kLog, "[InferenceInfo] Getting inference info: clip_ready={}, db_count={}",
              status.contains("clip_ready") ? status["clip_ready"].dump() : "null", count);
    return inference_info(status, count, inference_backend());
}

Result<std::uint64_t> dedup_index(db::PhotoLibrary& vectors) {
    const auto start = std::chrono::steady_clock::now();
    auto removed = vectors.dedup_image_records();
    // A failure goes back to the caller without a log line here.
    if (!removed) return removed;
    log::info(kLog, "[DB] dedup_index removed {} duplicate records, elapsed={}", *removed,
              duration_text(std::chrono::steady_clock::now() - start));
    return removed;
}

std::shared_ptr<db::VecStore> current_store_or_null() {
    auto store = db::current_vec_store();
    // A failed or absent lookup becomes a null pointer, which embedded_count turns into 0.
    return store ? *store : nullptr;
}

}  // namespace qm::service
