/*
 * Builds the summary from one query for the totals and one for each entry of db::kStatsGroupings.
 * Every entry names the list it feeds, and compute_uncached finds that list by its text name.
 * compute_photo_stats puts a process-wide cache in front, so callers should go through it.
 */
#include "service/places/photo_stats.hpp"

#include "db/library_stats.hpp"
#include "db/photo_lookup.hpp"
#include "db/summary_cache.hpp"

namespace qm::service {
namespace {

// Declared ahead because compute_photo_stats passes it to the cache before its definition.
Result<PhotoStats> compute_uncached(db::LibraryDatabase& db);

}  // namespace

Result<PhotoStats> compute_photo_stats(db::LibraryDatabase* db) {
    static auto* cache = new db::SummaryCache<PhotoStats>;  // never freed: a detached warm-up may use it at exit
    return cache->get(db, compute_uncached);
}

namespace {

Result<PhotoStats> compute_uncached(db::LibraryDatabase& db) {
    auto counts = db::library_counts(db);
    if (!counts) return std::unexpected(counts.error());
    PhotoStats out;
    out.totalPhotos = counts->photos;
    out.embeddedPhotos = counts->embedded;
    out.favoritesCount = counts->favorites;
    // These names must match the `feeds` texts of the groupings: an entry with an unlisted name is
    // queried, but its rows are dropped.
    const std::pair<std::string_view, std::vector<StatItem>*> lists[] = {
        {"cameraStats", &out.cameraStats},     {"lensStats", &out.lensStats},
        {"yearlyStats", &out.yearlyStats},     {"monthlyStats", &out.monthlyStats},
        {"weekdayStats", &out.weekdayStats},   {"hourlyStats", &out.hourlyStats},
        {"locationStats", &out.locationStats}, {"ratingStats", &out.ratingStats},
        {"resolutionStats", &out.resolutionStats},
    };
    for (const auto& use : db::kStatsGroupings) {
        auto rows = db::photo_stats_group_by(db, use.grouping, use.limit);
        if (!rows) return std::unexpected(rows.error());
        std::vector<StatItem>* target = nullptr;
        for (const auto& [name, list] : lists) {
            if (name == use.feeds) target = list;
        }
        if (target == nullptr) continue;
        if (!use.bucket.empty()) {
            // A bucket is one group; no row at all counts as an empty bucket.
            const std::int64_t n = rows->empty() ? 0 : rows->front().c;
            // An empty bucket adds no item. Entries that feed the same list append to it in table
            // order.
            if (n > 0) target->push_back({std::string(use.bucket), n});
            continue;
        }
        // Rows keep the order in which the query returned them.
        for (auto& r : *rows) target->push_back({std::move(r.g), r.c});
    }
    return out;
}

}  // namespace

}  // namespace qm::service
