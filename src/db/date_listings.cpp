/*
 * Answers counts and listings by capture date, handling dates as text throughout. The day counts
 * come as a list or as JSON text written during the read, the text form falling back on the list
 * when rows come out of order. The listings turn year, month and day into a half-open text window
 * with date_window and bind it through window_page to a statement from window_statement, so the
 * row, list and id forms share one filter and one order. Parts that name no window give an empty
 * answer before a connection is taken.
 */
#include "db/date_listings.hpp"

#include <algorithm>
#include <limits>

#include "core/sqlite/sql_statement.hpp"

namespace qm::db {
namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only, with the sign rules of the caller; nullopt when empty or beyond max.
std::optional<std::uint64_t> parse_digits(std::string_view s, std::uint64_t max) {
    if (!all_digits(s)) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        // v is at most max before each step and the callers' max is below 2^32, so v * 10 + 9
        // stays far inside 64 bits and the test after each digit is enough. Leading zeros do no
        // harm: "0007" is 7.
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > max) return std::nullopt;
    }
    return v;
}

// A negative number may be one larger in size: "-2147483648" passes and "2147483648" does not.
// After the one sign only digits count, so "-" and "+-5" fail.
bool is_i32_text(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    const std::uint64_t max = negative ? std::uint64_t{1} << 31 : std::numeric_limits<std::int32_t>::max();
    return parse_digits(s, max).has_value();
}

bool is_u32_text(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    return parse_digits(s, std::numeric_limits<std::uint32_t>::max()).has_value();
}

// Unlike is_u32_text this takes no sign, so "+5" gives none.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    auto v = parse_digits(s, std::numeric_limits<std::uint32_t>::max());
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// value in decimal, padded on the left with zeros to width.
std::string padded(std::uint64_t value, std::size_t width) {
    std::string text = std::to_string(value);
    // A longer value is not cut: 10000 at width 4 stays five characters, which is how date_window
    // notices that a year has outgrown its width.
    if (text.size() < width) text.insert(0, width - text.size(), '0');
    return text;
}

// A plain cast would turn a value above 2^63 - 1 negative, which SQLite reads as no limit, or as
// offset 0.
std::int64_t clamp_i64(std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

Result<json::Value> get_timeline_counts(LibraryDatabase& db) {
    auto conn = db.lock_reader();  // the window's read at every page load
    if (!conn) return std::unexpected(conn.error());
    auto stmt = conn->prepare_cached(kTimelineStatement);
    if (!stmt) return std::unexpected(stmt.error());
    json::Value out = json::Value::object();
    auto walked = core::for_each_row(*stmt, [&](const core::Statement& row) -> Result<void> {
        auto y = row.column_text(0);
        if (!y) return std::unexpected(y.error());
        auto m = row.column_text(1);
        if (!m) return std::unexpected(m.error());
        auto c = row.column_int(2);
        if (!c) return std::unexpected(c.error());
        if (*c < 0 || *c > std::numeric_limits<std::uint32_t>::max())
            return fail("Integer {} out of range at index 2", *c);
        // The texts are only tested as numbers and stay the keys as they are, so "03" does not
        // become "3".
        if (!is_i32_text(*y) || !is_u32_text(*m)) return {};
        json::Value& year = out[*y];
        if (!year.is_object()) year = json::Value::object();
        json::Value& month = year[*m];
        const std::uint64_t before = month.is_number_unsigned() ? month.get<std::uint64_t>() : 0;
        month = before + static_cast<std::uint64_t>(*c);
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

namespace {

Result<core::Statement> prepare_photo_dates(const LibraryDatabase::Connection& conn) {
    auto stmt = conn.prepare_cached(kPhotoDatesStatement);
    if (!stmt) return fail("prepare get_photo_dates 失败: {}", stmt.error().message);
    // Both readers of the days step this statement without binding anything, and SQLite reads an
    // unbound parameter as NULL: a parameter slipped into the text would change the answer without
    // an error.
    if (stmt->parameter_count() != 0)
        return fail("query get_photo_dates 失败: {}", "the statement declares parameters");
    return stmt;
}

void write_day(json::Writer& w, std::string_view day, std::int64_t count) {
    w.key(day);
    w.i64(count);
}

}  // namespace

Result<std::vector<DayCount>> get_photo_dates(LibraryDatabase& db) {
    auto conn = db.lock_reader();  // the calendar: never behind a batch's write
    if (!conn) return std::unexpected(conn.error());
    auto stmt = prepare_photo_dates(*conn);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<DayCount> out;
    bool ordered = true;  // the day key's own order, as the table is kept; checked, never assumed
    auto walked = core::for_each_row(*stmt, [&](const core::Statement& row) -> Result<void> {
        auto date = row.column_text(0);
        if (!date) return std::unexpected(date.error());
        auto count = row.column_int(1);
        if (!count) return std::unexpected(count.error());
        // The statement has no ORDER BY, so the order is watched row by row. The test is strict: a
        // repeated day also counts as out of order and so reaches the merging pass below.
        if (ordered && !out.empty() && !(out.back().first < *date)) ordered = false;
        out.emplace_back(std::move(*date), *count);
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    if (!ordered) {
        // Of a day read twice the later row stands.
        std::stable_sort(out.begin(), out.end(), [](const DayCount& a, const DayCount& b) { return a.first < b.first; });
        std::vector<DayCount> unique;
        unique.reserve(out.size());
        // The sort is stable, so equal days stand in the order they were read and the last count
        // wins: (A, 2), (B, 1), (A, 5) sort to (A, 2), (A, 5), (B, 1) and leave (A, 5), (B, 1).
        for (auto& day : out) {
            if (!unique.empty() && unique.back().first == day.first) unique.back().second = day.second;
            else unique.push_back(std::move(day));
        }
        out = std::move(unique);
    }
    return out;
}

// Members are written during the read, which holds only while each day is greater than the last.
// At the first that is not, the walk stops and the answer is built anew from the list form.
Result<DayCountsText> get_photo_dates_text(LibraryDatabase& db) {
    json::Writer w;
    w.begin_object();
    std::size_t days = 0;
    bool ordered = true;
    {
        auto conn = db.lock_reader();  // as get_photo_dates
        if (!conn) return std::unexpected(conn.error());
        auto stmt = prepare_photo_dates(*conn);
        if (!stmt) return std::unexpected(stmt.error());
        // A copy, as the text SQLite hands out for a column lasts only until the next step.
        std::string last;
        auto walked = core::for_each_row(*stmt, [&](const core::Statement& row) -> Result<core::RowWalk> {
            auto date = row.column_text_view(0);
            if (!date) return std::unexpected(date.error());
            auto count = row.column_int(1);
            if (!count) return std::unexpected(count.error());
            if (days > 0 && !(last < *date)) {
                ordered = false;
                return core::RowWalk::stop;
            }
            write_day(w, *date, *count);
            last.assign(*date);
            ++days;
            return core::RowWalk::next;
        });
        if (!walked) return std::unexpected(walked.error());
    }
    if (!ordered) {  // the list form sorts and keeps each day once; it takes the connection itself
        auto list = get_photo_dates(db);
        if (!list) return std::unexpected(list.error());
        // The days written so far are dropped with the old writer, and the count below is taken
        // after repeats are merged.
        w = json::Writer();
        w.begin_object();
        for (const auto& [day, count] : *list) write_day(w, day, count);
        days = list->size();
    }
    w.end_object();
    return DayCountsText{json::Text::raw(w.take()), days};
}

std::optional<DateWindow> date_window(std::string_view year, std::optional<std::string_view> month,
                                      std::optional<std::string_view> day) {
    if (!all_digits(year) || (month && !all_digits(*month)) || (day && !all_digits(*day))) return std::nullopt;
    // The next year keeps the width of the given one, so "0999".."1000" never reaches "1xxx".
    // A year of nines has no next of its width ("10000" sorts before "9999-"): its end is the
    // year with its last digit raised past '9', the first text after all that begin with it.
    auto next_year = [&]() -> std::optional<std::string> {
        auto y = parse_u32(year);
        if (!y) return std::nullopt;
        // The sum is made in 64 bits, so 4294967295 does not wrap to 0. "2024" gives "2025";
        // "9999" gives "10000", which is too wide and becomes "999:", as ':' follows '9'.
        std::string next = padded(std::uint64_t{*y} + 1, year.size());
        if (next.size() > year.size()) next = std::string(year.substr(0, year.size() - 1)) + ':';
        return next;
    };
    if (!month) {
        auto end = next_year();
        if (!end) return std::nullopt;
        return DateWindow{std::string(year), std::move(*end)};
    }
    if (*month == "00") return std::nullopt;
    if (!day) {
        auto m = parse_u32(*month);
        if (!m) return std::nullopt;
        std::string start = fmt::format("{}-{}", year, *month);
        // December ends where the next year's January starts: "2024-12" runs up to "2025-01", and
        // "9999-12" up to "999:-01".
        if (std::uint64_t{*m} + 1 > 12) {
            auto end = next_year();
            if (!end) return std::nullopt;
            return DateWindow{std::move(start), *end + "-01"};
        }
        return DateWindow{std::move(start), fmt::format("{}-{}", year, padded(*m + 1, month->size()))};
    }
    if (*day == "00") return std::nullopt;
    auto d = parse_u32(*day);
    if (!d) return std::nullopt;
    // A text sorts before the longer ones that begin with it, so the bare day comes before its own
    // times: "2024-03-09" up to "2024-03-10" holds "2024-03-09 23:59:59".
    return DateWindow{fmt::format("{}-{}-{}", year, *month, *day),
                      fmt::format("{}-{}-{}", year, *month, padded(std::uint64_t{*d} + 1, day->size()))};
}

namespace {

// One page of a window's `columns`, latest first, bound and ready to step on the held connection.
Result<core::Statement> window_page(const LibraryDatabase::Connection& conn, const std::string& sql,
                                    const DateWindow& window, std::uint64_t limit, std::uint64_t offset) {
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    // Beyond 2^63 - 1 both mean "all": the clamp keeps the meaning.
    auto bound = stmt->bind_text(1, window.start);
    if (bound) bound = stmt->bind_text(2, window.end);
    if (bound) bound = stmt->bind_int(3, clamp_i64(limit));
    if (bound) bound = stmt->bind_int(4, clamp_i64(offset));
    if (!bound) return std::unexpected(bound.error());
    return stmt;
}

std::string window_statement(std::string_view columns) {
    // The columns go into the SQL as they are, so they must be a fixed list and never outside
    // text. An empty datetime sorts before the start of a window and so is in none.
    return fmt::format("SELECT {} FROM photos WHERE datetime >= ?1 AND datetime < ?2 ORDER BY datetime DESC "
                       "LIMIT ?3 OFFSET ?4",
                       columns);
}

}  // namespace

Result<void> get_photos_by_date(LibraryDatabase& db, std::string_view year, std::optional<std::string_view> month,
                                std::optional<std::string_view> day, std::uint64_t limit, std::uint64_t offset,
                                const ListingRowSink& sink) {
    const auto window = date_window(year, month, day);
    if (!window) return {};
    auto conn = db.lock_reader();  // the timeline's listing: never behind a batch's write
    if (!conn) return std::unexpected(conn.error());
    static const std::string sql = window_statement(kListingColumns);
    auto stmt = window_page(*conn, sql, *window, limit, offset);
    if (!stmt) return std::unexpected(stmt.error());
    // The sink is called while the reader is still held.
    return read_listing_rows(*stmt, sink);
}

Result<std::vector<std::int64_t>> get_photo_ids_by_date(LibraryDatabase& db, std::string_view year,
                                                        std::optional<std::string_view> month,
                                                        std::optional<std::string_view> day, std::uint64_t limit,
                                                        std::uint64_t offset, std::uint64_t first_rows,
                                                        const IdRowSink& sink) {
    const auto window = date_window(year, month, day);
    if (!window) return std::vector<std::int64_t>();
    auto conn = db.lock_reader();  // the timeline's listing: never behind a batch's write
    if (!conn) return std::unexpected(conn.error());
    // One read of the library for both statements: a photo written between them would otherwise
    // shift the rest against the first rows (a photo twice, or one left out).
    auto read = core::Transaction::begin(*conn);
    if (!read) return std::unexpected(read.error());
    std::vector<std::int64_t> ids;
    ids.reserve(page_reserve(clamp_i64(limit)));
    // The first rows are part of the page, not added to it: with limit 500, first_rows 60 and
    // offset 1000, 60 full rows are read from 1000 and 440 bare ids from 1060.
    const std::uint64_t head = std::min(first_rows, limit);
    if (head > 0) {
        static const std::string sql = window_statement(fmt::format("{}, id", kListingColumns));
        auto stmt = window_page(*conn, sql, *window, head, offset);
        if (!stmt) return std::unexpected(stmt.error());
        auto read_rows = read_id_rows(*stmt, [&](std::int64_t id, const Result<ListingRowView>& row) {
            // The id is kept whether or not the listing columns read, so a row with an error still
            // holds its place in the page.
            ids.push_back(id);
            sink(id, row);
        });
        if (!read_rows) return std::unexpected(read_rows.error());
    }
    // Fewer rows than asked for means the window has ended and nothing is left to read. With head
    // 0 both sides are 0, and the whole page is read as bare ids.
    if (ids.size() == head && limit > head) {
        static const std::string sql = window_statement("id");
        // Tested by subtraction, as offset + head could wrap round to a small number and read from
        // near the start again.
        const std::uint64_t rest_offset = offset > std::numeric_limits<std::uint64_t>::max() - head
                                              ? std::numeric_limits<std::uint64_t>::max()
                                              : offset + head;
        auto stmt = window_page(*conn, sql, *window, limit - head, rest_offset);
        if (!stmt) return std::unexpected(stmt.error());
        auto rest = read_ids(*stmt);
        if (!rest) return std::unexpected(rest.error());
        ids.insert(ids.end(), rest->begin(), rest->end());
    }
    // If this fails the caller gets no ids, although the sink has already had its rows.
    if (auto done = read->commit(); !done) return std::unexpected(done.error());
    return ids;
}

Result<std::vector<ListingRow>> get_photos_by_date(LibraryDatabase& db, std::string_view year,
                                                   std::optional<std::string_view> month,
                                                   std::optional<std::string_view> day, std::uint64_t limit,
                                                   std::uint64_t offset) {
    // An error part way drops the rows collected so far: the caller gets the whole page or the
    // error.
    std::vector<ListingRow> out;
    out.reserve(page_reserve(clamp_i64(limit)));
    auto read = get_photos_by_date(db, year, month, day, limit, offset,
                                   [&out](const ListingRowView& row) { out.push_back(to_listing_row(row)); });
    if (!read) return std::unexpected(read.error());
    return out;
}

}  // namespace qm::db
