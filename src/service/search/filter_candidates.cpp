/*
 * Gathers the values a search can be filtered by into one record, and caches that record for the
 * process. library_filter_candidates wraps its two queries as callbacks, and
 * collect_filter_candidates runs them one after the other when the cache calls for a new record.
 */
#include "service/search/filter_candidates.hpp"

#include "db/library_stats.hpp"
#include "db/location_tree.hpp"
#include "db/summary_cache.hpp"

namespace qm::service {

Result<FilterCandidates> collect_filter_candidates(const FilterSources& sources) {
    if (!sources.cameras || !sources.location_tree) return fail_text("筛选候选查询不可用");
    auto cameras = sources.cameras();
    if (!cameras) return std::unexpected(cameras.error());
    auto tree = sources.location_tree();
    if (!tree) return std::unexpected(tree.error());
    FilterCandidates out;
    out.cameras = std::move(*cameras);
    out.locations.reserve(tree->size());
    // Copies the names before the tree is moved out below, so both lists hold the same cities in
    // the same order.
    for (const auto& city : *tree) out.locations.push_back(city.city);
    out.locationTree = std::move(*tree);
    return out;
}

Result<FilterCandidates> library_filter_candidates(db::LibraryDatabase& db) {
    static auto* cache = new db::SummaryCache<FilterCandidates>;  // never freed, as the other summaries'
    return cache->get(&db, [](db::LibraryDatabase& library) {
        return collect_filter_candidates({[&library] { return db::filter_candidates(library, "camera"); },
                                          [&library] { return db::location_tree(library); }});
    });
}

}  // namespace qm::service
