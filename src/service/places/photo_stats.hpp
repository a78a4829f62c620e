// photo_stats: the library summary: totals, the busiest cameras, lenses, years, months,
// weekdays, hours, places and ratings, and the resolution buckets that hold photos. The
// queries run one after the other; the first failure fails the whole answer. The application
// library's answer is kept while it is unchanged (summary_cache). Blocking; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/sql/library_database.hpp"
#include "records/json_codec.hpp"

namespace qm::service {

struct StatItem {
    std::string label;
    std::int64_t count = 0;
    bool operator==(const StatItem&) const = default;
};

struct PhotoStats {
    std::int64_t totalPhotos = 0;
    std::int64_t embeddedPhotos = 0;
    std::int64_t favoritesCount = 0;
    std::vector<StatItem> cameraStats;
    std::vector<StatItem> lensStats;
    std::vector<StatItem> yearlyStats;
    std::vector<StatItem> monthlyStats;
    std::vector<StatItem> weekdayStats;
    std::vector<StatItem> hourlyStats;
    std::vector<StatItem> locationStats;
    std::vector<StatItem> ratingStats;
    std::vector<StatItem> resolutionStats;
    bool operator==(const PhotoStats&) const = default;
};

inline const auto& json_schema(json::Tag<StatItem>) {
    static const auto s =
        json::record("StatItem", json::field("label", &StatItem::label), json::field("count", &StatItem::count));
    return s;
}
inline const auto& json_schema(json::Tag<PhotoStats>) {
    using S = PhotoStats;
    static const auto s = json::record(
        "PhotoStats", json::field("totalPhotos", &S::totalPhotos), json::field("embeddedPhotos", &S::embeddedPhotos),
        json::field("favoritesCount", &S::favoritesCount), json::field("cameraStats", &S::cameraStats),
        json::field("lensStats", &S::lensStats), json::field("yearlyStats", &S::yearlyStats),
        json::field("monthlyStats", &S::monthlyStats), json::field("weekdayStats", &S::weekdayStats),
        json::field("hourlyStats", &S::hourlyStats), json::field("locationStats", &S::locationStats),
        json::field("ratingStats", &S::ratingStats), json::field("resolutionStats", &S::resolutionStats));
    return s;
}

// "DB 未初始化" while db is null.
Result<PhotoStats> compute_photo_stats(db::LibraryDatabase* db);

}  // namespace qm::service
