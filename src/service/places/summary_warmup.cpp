/*
 * Computes both library summaries ahead of the first request, so that their caches can answer it.
 * The results themselves serve only for the log line, and a failure is logged, not returned.
 */
#include "service/places/summary_warmup.hpp"

#include <chrono>

#include "core/log/logger.hpp"
#include "service/places/city_footprint.hpp"
#include "service/places/photo_stats.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::service::summary_warmup";

}  // namespace

void warm_library_summaries(db::LibraryDatabase* db) {
    if (db == nullptr) return;
    const auto start = std::chrono::steady_clock::now();
    // Both are computed before either is checked, so a failure of one still lets the other run.
    auto stats = compute_photo_stats(db);
    auto places = city_footprint(db);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!stats || !places) {
        // If both failed, the statistics' error is the one logged.
        log::warn(kLog, "[Stats] 图库摘要预先计算失败: {}", (!stats ? stats.error() : places.error()).message);
        return;
    }
    log::info(kLog, "[Stats] 图库摘要已预先计算: {} 张, {} 个地点, {}ms", stats->totalPhotos, places->size(), ms.count());
}

}  // namespace qm::service
