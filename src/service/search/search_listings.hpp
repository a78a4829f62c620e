// search_listings: photo listings without a ranking, every record with similarity 1.0. The
// library sorted by a key and the photos of one tag publish their whole list for paging and
// answer its first page; given paths and this day in earlier years answer plain lists.
// The callers wait for the database and choose the thread; these run their queries directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/sql/library_database.hpp"
#include "platform/error.hpp"
#include "records/query_args.hpp"
#include "records/search_records.hpp"
#include "service/search/search_pages.hpp"

namespace qm::service {

inline constexpr std::uint64_t kRecentPhotosLimit = 2'000;

struct RecentPhotosRequest {
    std::optional<std::uint64_t> limit;      // 2000
    std::optional<std::uint64_t> offset;     // 0
    std::optional<SortField> sort;           // datetime
    std::optional<SortDir> dir;              // desc
    std::optional<std::uint64_t> page_size;  // 100 (also for 0)
};

// The first page is answered in place from the published list.
Result<SharedPage> recent_photos(db::LibraryDatabase& db, const RecentPhotosRequest& request,
                                 SearchPageCache& pages);
// Without a database or without tagged photos: the empty page with searchId 0, nothing published.
// Newest capture time first (byte order of the text), undated last, ties in the tag query's order.
// The tagged ids are read in that order, a page's metadata when the page is first asked for.
// With `results_dir`, the photos its stored tagging results give the tag join the rows' (the
// window shows them with it); a file that does not read leaves the rows alone.
Result<SharedPage> photos_by_tag(db::LibraryDatabase* db, const std::string& tag, std::optional<std::uint64_t> page_size,
                                 SearchPageCache& pages, const std::filesystem::path& results_dir = {});
// Empty without a database.
Result<std::vector<SearchResult>> photos_by_paths(db::LibraryDatabase* db, std::vector<std::string> paths);
Result<std::vector<SearchResult>> on_this_day_photos(db::LibraryDatabase* db,
                                                     std::chrono::system_clock::time_point now =
                                                         std::chrono::system_clock::now());

}  // namespace qm::service
