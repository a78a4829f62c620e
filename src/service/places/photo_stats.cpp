#include "service/places/photo_stats.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "core/log/logger.hpp"
#include "db/library_stats.hpp"
#include "db/photo_lookup.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::service::photo_stats";

}  // namespace

namespace {

// The last answer for the application's library (db::read_db) and the change stamp it was computed at. The answer of one stamp is computed
// once: a caller that comes while it is computed waits for it.
struct StatsCache {
    std::mutex mutex;
    std::optional<std::pair<db::ChangeStamp, PhotoStats>> last;
};
StatsCache& stats_cache() {
    static auto* cache = new StatsCache;  // never freed: a detached warm-up may still use it at exit
    return *cache;
}

Result<PhotoStats> compute_uncached(db::LibraryDatabase* db);

}  // namespace

Result<PhotoStats> compute_photo_stats(db::LibraryDatabase* db) {
    if (db == nullptr) return fail_text("DB 未初始化");
    // Only the application's library (never replaced or closed) is kept: another database at the
    // same address could come with the same stamp.
    if (db != db::read_db()) return compute_uncached(db);
    StatsCache& cache = stats_cache();
    std::lock_guard lock(cache.mutex);
    // The stamp before the queries: a write while they run moves it, and the next call computes again.
    auto stamp = db::library_change_stamp(*db);
    if (!stamp) return std::unexpected(stamp.error());
    if (cache.last && cache.last->first == *stamp) return cache.last->second;
    auto stats = compute_uncached(db);
    if (!stats) return stats;
    cache.last.emplace(*stamp, *stats);
    return stats;
}

void warm_photo_stats(db::LibraryDatabase* db) {
    if (db == nullptr) return;
    const auto start = std::chrono::steady_clock::now();
    auto stats = compute_photo_stats(db);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (stats) log::info(kLog, "[Stats] 图库统计已预先计算: {} 张, {}ms", stats->totalPhotos, ms.count());
    else log::warn(kLog, "[Stats] 图库统计预先计算失败: {}", stats.error().message);
}

namespace {

Result<PhotoStats> compute_uncached(db::LibraryDatabase* db) {
    auto counts = db::library_counts(*db);
    if (!counts) return std::unexpected(counts.error());
    PhotoStats out;
    out.totalPhotos = counts->photos;
    out.embeddedPhotos = counts->embedded;
    out.favoritesCount = counts->favorites;
    const std::pair<std::string_view, std::vector<StatItem>*> lists[] = {
        {"cameraStats", &out.cameraStats},     {"lensStats", &out.lensStats},
        {"yearlyStats", &out.yearlyStats},     {"monthlyStats", &out.monthlyStats},
        {"weekdayStats", &out.weekdayStats},   {"hourlyStats", &out.hourlyStats},
        {"locationStats", &out.locationStats}, {"ratingStats", &out.ratingStats},
        {"resolutionStats", &out.resolutionStats},
    };
    for (const auto& use : db::kStatsGroupings) {
        auto rows = db::photo_stats_group_by(*db, use.grouping, use.limit);
        if (!rows) return std::unexpected(rows.error());
        std::vector<StatItem>* target = nullptr;
        for (const auto& [name, list] : lists) {
            if (name == use.feeds) target = list;
        }
        if (target == nullptr) continue;
        if (!use.bucket.empty()) {
            // A bucket is one group; no row at all counts as an empty bucket.
            const std::int64_t n = rows->empty() ? 0 : rows->front().c;
            if (n > 0) target->push_back({std::string(use.bucket), n});
            continue;
        }
        for (auto& r : *rows) target->push_back({std::move(r.g), r.c});
    }
    return out;
}

}  // namespace

}  // namespace qm::service
