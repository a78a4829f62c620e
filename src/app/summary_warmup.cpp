/*
 * Runs the library's summary reads one after another on the calling thread and keeps the results
 * just long enough to log them; the gain is in what the services cache. A failed read is logged
 * and does not stop the others.
 */
#include "app/summary_warmup.hpp"

#include <chrono>

#include "core/config.hpp"
#include "core/log/logger.hpp"
#include "service/indexing/folder_prescan.hpp"
#include "service/places/city_footprint.hpp"
#include "service/places/photo_stats.hpp"
#include "service/search/filter_candidates.hpp"

namespace qm::app {
namespace {

constexpr std::string_view kLog = "quillmere_lib::service::summary_warmup";

}  // namespace

void warm_library_summaries(db::LibraryDatabase* db) {
    if (db == nullptr) return;
    const auto start = std::chrono::steady_clock::now();
    auto stats = service::compute_photo_stats(db);
    auto places = service::city_footprint(db);
    // What the first screen asks at once (the filter panel's values, the source folders' counts):
    // its other answers wait behind these reads otherwise.
    auto candidates = service::library_filter_candidates(*db);
    // Without a readable config or any configured folder, the folder counts are skipped silently.
    if (auto config = core::load_config(); config && !config->image_dirs.empty()) {
        if (auto dirs = service::get_dir_stats(db, config->image_dirs); !dirs)
            log::warn(kLog, "[Stats] 文件夹计数预先计算失败: {}", dirs.error().message);
    }
    if (!candidates) log::warn(kLog, "[Stats] 筛选候选预先计算失败: {}", candidates.error().message);
    // Taken after the last read, so the time covers the filter values and folder counts too.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // If both failed, the statistics error is the one logged.
    if (!stats || !places) {
        log::warn(kLog, "[Stats] 图库摘要预先计算失败: {}", (!stats ? stats.error() : places.error()).message);
        return;
    }
    log::info(kLog, "[Stats] 图库摘要已预先计算: {} 张, {} 个地点, {}ms", stats->totalPhotos, places->size(), ms.count());
}

}  // namespace qm::app
