// date_search: the library by capture date. One year, month or day as a paged listing (newest
// first, the whole list published for search_next_page), the photo counts per year and month
// for the sidebar timeline and per day for the calendar. Dates stay texts throughout.
// The callers choose the thread; these run their queries directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/date_listings.hpp"
#include "db/sql/library_database.hpp"
#include "platform/error.hpp"
#include "records/json_codec.hpp"
#include "records/json_text.hpp"
#include "records/json_writer.hpp"
#include "records/search_records.hpp"
#include "service/search/search_pages.hpp"

namespace qm::service {

struct DateSearchRequest {
    std::string year;                        // exactly four ASCII digits
    std::optional<std::string> month;        // exactly two ASCII digits when given
    std::optional<std::string> day;          // exactly two ASCII digits when given
    std::optional<std::uint64_t> limit;      // 500
    std::optional<std::uint64_t> offset;     // 0
    std::optional<std::uint64_t> page_size;  // 100 (also for 0)
};

// "Invalid year: {}", "Invalid month/day: {}", "relational_db 未初始化" (db null), or the
// query's text; a failure publishes nothing. Month or day "00" gives an empty page. The first page
// is answered in place from the published list.
Result<SharedPage> search_by_date(db::LibraryDatabase* db, const DateSearchRequest& request, SearchPageCache& pages);
// {"2023": {"04": 12, ...}, ...}, both levels in text order.
Result<json::Value> timeline(db::LibraryDatabase* db);
// {"YYYY-MM-DD": count, ...}, days in byte order, each once: one object in that order, as a map of
// days would be written.
Result<json::Text> photo_dates(db::LibraryDatabase* db);

}  // namespace qm::service
