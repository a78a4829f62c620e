#include "service/search/search_listings.hpp"

#include <algorithm>
#include <limits>

#include "core/log/logger.hpp"
#include "db/date_queries.hpp"
#include "db/photo_listing.hpp"
#include "service/search/result_lists.hpp"
#include "service/search/search_counters.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::service::search";

std::int64_t clamped_count(std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

SearchPage publish_listing(std::vector<SearchResult> list, std::uint64_t page_size, SearchPageCache& pages) {
    const std::uint64_t n = list.size();
    return pages.publish(std::move(list), n, page_size).first_page;
}

}  // namespace

Result<SharedPage> recent_photos(db::LibraryDatabase& db, const RecentPhotosRequest& request,
                                 SearchPageCache& pages) {
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t limit = clamped_count(request.limit.value_or(kRecentPhotosLimit));
    std::vector<SearchResult> results;
    results.reserve(db::page_reserve(limit));
    auto read = db::list_photos_sorted(db, limit, clamped_count(request.offset.value_or(0)),
                                       request.sort.value_or(SortField::datetime), request.dir.value_or(SortDir::desc),
                                       [&results](const db::ListingRowView& row) {
                                           append_result(results, row, 1.0, MetaPresence::listing);
                                       });
    if (!read) return std::unexpected(read.error());
    log::info(kLog, "[RecentPhotos] Returned {} results, elapsed={}", results.size(),
              duration_text(std::chrono::steady_clock::now() - start));
    const std::uint64_t n = results.size();
    return pages.publish_shared(std::move(results), n, page_size_or_default(request.page_size));
}

Result<SearchPage> photos_by_tag(db::LibraryDatabase* db, const std::string& tag, std::optional<std::uint64_t> page_size,
                                 SearchPageCache& pages) {
    if (db == nullptr) return SearchPage{};
    auto paths = db::get_paths_by_tag(*db, tag);
    if (!paths) return std::unexpected(paths.error());
    if (paths->empty()) return SearchPage{};
    auto meta = db::get_photo_meta_by_paths(*db, *paths);
    if (!meta) return std::unexpected(meta.error());
    auto results = paths_to_results(std::move(*paths), *meta);
    std::stable_sort(results.begin(), results.end(), [](const SearchResult& a, const SearchResult& b) {
        if (!a.datetime || !b.datetime) return a.datetime.has_value() && !b.datetime.has_value();
        return *a.datetime > *b.datetime;
    });
    return publish_listing(std::move(results), page_size_or_default(page_size), pages);
}

Result<std::vector<SearchResult>> photos_by_paths(db::LibraryDatabase* db, std::vector<std::string> paths) {
    if (db == nullptr) return std::vector<SearchResult>();
    return results_for_paths(*db, std::move(paths));
}

Result<std::vector<SearchResult>> on_this_day_photos(db::LibraryDatabase* db, std::chrono::system_clock::time_point now) {
    if (db == nullptr) return std::vector<SearchResult>();
    auto paths = db::get_photos_on_this_day(*db, now);
    if (!paths) return std::unexpected(paths.error());
    return results_for_paths(*db, std::move(*paths));
}

}  // namespace qm::service
