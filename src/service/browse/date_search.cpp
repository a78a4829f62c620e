/*
 * Checks a date request, then answers it by one of two roads: a window that fits one page is read
 * whole with its columns, a longer one as ids plus the first page's rows, the rest being read on
 * demand. Both roads end by publishing into the caller's page cache, and each error returns before
 * that step. The timeline and calendar functions hand on the database's counts, adding a null
 * check and a timed log line.
 */
#include "service/browse/date_search.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/log/logger.hpp"
#include "db/date_listings.hpp"
#include "service/search/id_listing.hpp"
#include "service/search/listing_rows.hpp"
#include "service/search/result_lists.hpp"
#include "service/search/search_counters.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::service::search";
// The window when the request names none, not a ceiling: a larger limit is passed on as given.
constexpr std::uint64_t kDateSearchLimit = 500;
constexpr std::string_view kNoDatesDatabase = "relational_db 未初始化";

// Tests the shape only, not the calendar: "13" passes as a month and is left to the query.
bool ascii_digits(std::string_view text, std::size_t width) {
    return text.size() == width && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::string debug_form(const std::optional<std::string>& part) {
    return part ? fmt::format("Some(\"{}\")", *part) : std::string("None");
}

// A plain cast of a value above the signed maximum would turn negative; 18446744073709551615
// becomes 9223372036854775807 instead.
std::int64_t clamp_count(std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

Result<SharedPage> search_by_date(db::LibraryDatabase* db, const DateSearchRequest& request, SearchPageCache& pages) {
    const std::uint64_t limit = request.limit.value_or(kDateSearchLimit);
    const std::uint64_t offset = request.offset.value_or(0);
    log::info(kLog, "[DateSearch] Searching by date: year={}, month={}, day={}, limit={}, offset={}", request.year,
              debug_form(request.month), debug_form(request.day), limit, offset);
    const auto start = std::chrono::steady_clock::now();
    // The texts are checked before the database, so a malformed request gets its own message even
    // when db is null.
    if (!ascii_digits(request.year, 4)) return fail("Invalid year: {}", request.year);
    // An absent part is skipped, while one that is present but empty is refused.
    for (const auto* part : {&request.month, &request.day})
        if (*part && !ascii_digits(**part, 2)) return fail("Invalid month/day: {}", **part);
    if (db == nullptr) return fail_text(std::string(kNoDatesDatabase));
    // The views point into the request's strings, which outlive both queries.
    const auto as_view = [](const std::optional<std::string>& p) {
        return p ? std::optional<std::string_view>(*p) : std::nullopt;
    };
    const std::uint64_t page_size = page_size_or_default(request.page_size);
    // With pages of 100, a limit of 50 is read here at once, while the default 500 goes on to the
    // id listing.
    if (limit <= page_size) {
        // One page holds the whole answer: read with its columns at once, ids would only add a lookup.
        std::vector<SearchResult> results;
        results.reserve(db::page_reserve(clamp_count(limit)));
        auto read = db::get_photos_by_date(*db, request.year, as_view(request.month), as_view(request.day),
                                           clamp_count(limit), clamp_count(offset),
                                           [&results](const db::ListingRowView& row) {
                                               append_result(results, row, 1.0, MetaPresence::listing);
                                           });
        if (!read) return std::unexpected(read.error());
        log::info(kLog, "[DateSearch] Returned {} results, elapsed={}", results.size(),
                  duration_text(std::chrono::steady_clock::now() - start));
        // Counted before the move, which gives the rows away.
        const std::uint64_t n = results.size();
        return pages.publish_shared(std::move(results), n, page_size);
    }
    // The window's ids, the first page's rows with them: the metadata of a later page is read when
    // that page is asked for.
    ListingRows first;
    auto ids = db::get_photo_ids_by_date(*db, request.year, as_view(request.month), as_view(request.day),
                                         clamp_count(limit), clamp_count(offset), id_listing_block(page_size),
                                         [&first](std::int64_t, const Result<db::ListingRowView>& row) { first.add(row); });
    if (!ids) return std::unexpected(ids.error());
    const std::uint64_t n = ids->size();
    auto listed = id_listing({db, std::move(*ids), page_size, 1.0, MetaPresence::listing, std::move(first)}, 0);
    if (!listed) return std::unexpected(listed.error());
    // A listing can be built and still carry a read error; it is refused here, before anything is
    // published.
    if (!listed->unread_error.empty()) return fail_text(listed->unread_error);
    log::info(kLog, "[DateSearch] Returned {} results, elapsed={}", n,
              duration_text(std::chrono::steady_clock::now() - start));
    return pages.publish_pending(std::move(listed->list), n, page_size);
}

Result<json::Value> timeline(db::LibraryDatabase* db) {
    const auto start = std::chrono::steady_clock::now();
    if (db == nullptr) return fail_text(std::string(kNoDatesDatabase));
    auto counts = db::get_timeline_counts(*db);
    if (!counts) return counts;
    log::info(kLog, "[Timeline] get_timeline returned, elapsed={}", duration_text(std::chrono::steady_clock::now() - start));
    return counts;
}

Result<json::Text> photo_dates(db::LibraryDatabase* db) {
    const auto start = std::chrono::steady_clock::now();
    if (db == nullptr) return fail_text(std::string(kNoDatesDatabase));
    auto days = db::get_photo_dates_text(*db);
    // The error is wrapped anew because the result type differs from the query's; timeline can
    // return its result unchanged.
    if (!days) return std::unexpected(days.error());
    log::info(kLog, "[Calendar] get_photo_dates returned {} dates, elapsed={}", days->days,
              duration_text(std::chrono::steady_clock::now() - start));
    // Without the move the text would be copied, since it is a member of a local and not the local
    // itself.
    return std::move(days->text);
}

}  // namespace qm::service
