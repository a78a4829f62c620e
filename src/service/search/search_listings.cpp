/*
 * Builds photo listings that need no ranking. The sorted library and the photos of a tag go
 * through the page cache and get a search id, replacing the list that was current there; given
 * paths and this day in earlier years return plain vectors and leave the paged list alone. The
 * sorted listing reads all its rows at once, while the tag listing publishes ids whose records are
 * made page by page. A database or listing error returns before anything is published.
 */
#include "service/search/search_listings.hpp"

#include <algorithm>
#include <limits>

#include "core/log/logger.hpp"
#include "db/date_queries.hpp"
#include "db/photo_listing.hpp"
#include "db/tag_rows.hpp"
#include "service/search/id_listing.hpp"
#include "service/search/result_lists.hpp"
#include "service/search/search_counters.hpp"
#include "service/tagging/auto_tag.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::service::search";

// Requests carry unsigned numbers but the queries take signed ones. A value above the signed
// maximum is held at that maximum, as a plain cast would make it negative.
std::int64_t clamped_count(std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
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
    // Taken before the move in the next statement, since the vector may be emptied before the
    // other arguments are evaluated. Passing the list's own length also means this page is never
    // marked as capped.
    const std::uint64_t n = results.size();
    return pages.publish_shared(std::move(results), n, page_size_or_default(request.page_size));
}

Result<SharedPage> photos_by_tag(db::LibraryDatabase* db, const std::string& tag, std::optional<std::uint64_t> page_size,
                                 SearchPageCache& pages, const std::filesystem::path& results_dir) {
    if (db == nullptr) return SharedPage{};
    std::vector<std::string> shown_with;
    if (!results_dir.empty()) {
        // Stored tagging results are an addition: if they cannot be read, shown_with stays empty
        // and the listing goes on with the tag rows alone, leaving a warning in the log.
        auto automatic = auto_tag_paths(results_dir, tag);
        if (automatic) shown_with = std::move(*automatic);
        else log::warn(kLog, "[PhotosByTag] the stored tagging results are left out: {}", automatic.error().message);
    }
    // The tagged photos' ids in order: the metadata of a page is read when that page is asked for.
    auto tagged = db::get_tagged_photo_ids(*db, tag, shown_with);
    if (!tagged) return std::unexpected(tagged.error());
    const std::uint64_t n = tagged->ids.size();
    // Returns ahead of publishing, so a list already being paged keeps its id and stays current.
    if (n == 0) return SharedPage{};
    // The same size must go to id_listing and to publish_pending, so that the pending list and the
    // cache agree on where pages begin.
    const std::uint64_t size = page_size_or_default(page_size);
    auto listed = id_listing(
        {db, std::move(tagged->ids), size, 1.0, MetaPresence::lookup, std::nullopt, std::move(tagged->unlisted)}, 0);
    if (!listed) return std::unexpected(listed.error());
    // The listing can come back and still carry a read error. It is turned into a failure here,
    // before the list could replace the current one.
    if (!listed->unread_error.empty()) return fail_text(listed->unread_error);
    return pages.publish_pending(std::move(listed->list), n, size);
}

Result<std::vector<SearchResult>> photos_by_paths(db::LibraryDatabase* db, std::vector<std::string> paths) {
    if (db == nullptr) return std::vector<SearchResult>();
    return results_for_paths(*db, std::move(paths));
}

Result<std::vector<SearchResult>> on_this_day_photos(db::LibraryDatabase* db, std::chrono::system_clock::time_point now) {
    if (db == nullptr) return std::vector<SearchResult>();
    // The query gives only paths; results_for_paths turns them into records, as it does for
    // photos_by_paths.
    auto paths = db::get_photos_on_this_day(*db, now);
    if (!paths) return std::unexpected(paths.error());
    return results_for_paths(*db, std::move(*paths));
}

}  // namespace qm::service
