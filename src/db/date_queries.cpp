#include "db/date_queries.hpp"

#include "core/sqlite/sql_statement.hpp"
#include "platform/local_time.hpp"

namespace qm::db {
namespace {

struct DateKeys {
    std::string month_day;  // "07-04"
    std::string year;       // "2025"
    std::string moment;     // "-07-04 18:30:00": the present without its year
};

DateKeys keys_for(Clock::time_point now) {
    const auto t = platform::to_local(now);
    return {fmt::format("{:02}-{:02}", t.month, t.day), fmt::format("{:04}", t.year),
            fmt::format("-{:02}-{:02} {:02}:{:02}:{:02}", t.month, t.day, t.hour, t.minute, t.second)};
}

Result<std::vector<DatedPhoto>> read_dated(core::Statement& stmt) {
    std::vector<DatedPhoto> out;
    auto walked = core::for_each_row(stmt, [&](const core::Statement& row) -> Result<void> {
        DatedPhoto p;
        std::string* fields[] = {&p.year, &p.path, &p.datetime};
        for (int i = 0; i < 3; ++i) {
            auto t = row.column_text(i);
            if (!t) return std::unexpected(t.error());
            *fields[i] = std::move(*t);
        }
        out.push_back(std::move(p));
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

// The photos of the capture days that pass `day_test` (photo_day_counts: a day is the first ten
// characters of the capture time), each then tested by `photo_test`: a few thousand day rows and a
// range of the capture-time index a day, where the tests alone read every photo of the library.
// Only whole ten-character days are looked at, so a photo is reached by its own day once; a
// capture time that passes the tests has such a day (its month and day, or a date julianday reads).
std::string by_capture_days(std::string_view day_test, std::string_view photo_test) {
    return fmt::format(
        "SELECT substr(p.datetime,1,4) AS yr, p.path, p.datetime FROM photo_day_counts d CROSS JOIN photos p\n"
        "WHERE length(d.day) = 10 AND {}\n"
        "AND p.datetime >= d.day AND p.datetime < substr(d.day, 1, 9) || char(unicode(substr(d.day, 10)) + 1)\n"
        "AND p.datetime != '' AND {}\n"
        "ORDER BY p.datetime DESC",
        day_test, photo_test);
}

// The month and day key and the current year key are the parameters `month_day` and `year`.
std::string on_this_day(std::string_view column, std::string_view month_day = "?1", std::string_view year = "?2") {
    return fmt::format("substr({0}, 6, 5) = {1} AND substr({0}, 1, 4) < {2}", column, month_day, year);
}
const std::string kOnThisDayByYear = by_capture_days(on_this_day("d.day"), on_this_day("p.datetime"));

// ?1 the current year key, ?2 the present moment without its year. The photo's year and the
// year after it (only while that is still before the current year) and the year before it. A
// capture day is a candidate within `days` of the moment: a capture time lies within a day of its
// date, and 14 more hours when its text carries a zone offset, which julianday applies.
std::string this_week(std::string_view column, std::string_view days) {
    return fmt::format(
        "substr({0}, 1, 4) < ?1\n"
        "AND (abs(julianday({0}) - julianday(substr({0}, 1, 4) || ?2)) <= {1}\n"
        "  OR abs(julianday({0}) - julianday(printf('%04d', CAST(substr({0}, 1, 4) AS INTEGER) - 1) || ?2)) <= {1}\n"
        "  OR (printf('%04d', CAST(substr({0}, 1, 4) AS INTEGER) + 1) < ?1\n"
        "      AND abs(julianday({0}) - julianday(printf('%04d', CAST(substr({0}, 1, 4) AS INTEGER) + 1) || ?2)) <= {1}))",
        column, days);
}
const std::string kThisWeekByYear = by_capture_days(this_week("d.day", "5.0"), this_week("p.datetime", "3.0"));
// Both kinds in one pass (?1 the current year key, ?2 the present moment without its year, ?3 the
// month and day key), the fourth column 1 for a photo of the same month and day. The week's
// candidate days hold the same month and day's, so the pass reads what the week alone reads. A
// candidate day carries the one moment of its week (in its year or a year beside it; the others
// are a year away), so a photo's test is one julianday against it, not six and the year texts
// (about a fifth of the pass at a million photos). The days are materialized: folded into the
// join, their terms would be evaluated again for every photo.
std::string memories_by_year() {
    const std::string day_otd = on_this_day("day", "?3", "?1");
    const std::string photo_otd = on_this_day("p.datetime", "?3", "?1");
    const auto moment = [](std::string_view year) { return fmt::format("julianday({} || ?2)", year); };
    const std::string same = moment("substr(day, 1, 4)");
    const std::string before = moment("printf('%04d', CAST(substr(day, 1, 4) AS INTEGER) - 1)");
    const std::string after = moment("printf('%04d', CAST(substr(day, 1, 4) AS INTEGER) + 1)");
    return fmt::format(
        "WITH d(day, moment) AS MATERIALIZED (SELECT day, CASE\n"
        "  WHEN abs(julianday(day) - {2}) <= 5.0 THEN {2}\n"
        "  WHEN abs(julianday(day) - {3}) <= 5.0 THEN {3}\n"
        "  WHEN printf('%04d', CAST(substr(day, 1, 4) AS INTEGER) + 1) < ?1 AND abs(julianday(day) - {4}) <= 5.0 THEN {4}\n"
        "  END FROM photo_day_counts WHERE length(day) = 10 AND (({0}) OR ({5})))\n"
        "SELECT substr(p.datetime,1,4) AS yr, p.path, p.datetime, {1} FROM d CROSS JOIN photos p\n"
        "WHERE p.datetime >= d.day AND p.datetime < substr(d.day, 1, 9) || char(unicode(substr(d.day, 10)) + 1)\n"
        "AND p.datetime != '' AND (({1}) OR abs(julianday(p.datetime) - d.moment) <= 3.0)\n"
        "ORDER BY p.datetime DESC",
        day_otd, photo_otd, same, before, after, this_week("day", "5.0"));
}
const std::string kMemoriesByYear = memories_by_year();
// The paths alone (the fields before them dropped from the same statement).
const std::string kOnThisDayPaths = "SELECT p.path" + kOnThisDayByYear.substr(kOnThisDayByYear.find(" FROM "));

Result<std::vector<DatedPhoto>> dated_query(LibraryDatabase& db, std::string_view name, std::string_view sql,
                                            const std::string& p1, const std::string& p2) {
    auto conn = db.lock_reader();  // a read of the memories: never behind an indexing batch's write
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, sql);
    if (!stmt) return fail("prepare {} 失败: {}", name, stmt.error().message);
    auto bound = stmt->bind_text(1, p1);
    if (bound) bound = stmt->bind_text(2, p2);
    if (!bound) return fail("query {} 失败: {}", name, bound.error().message);
    return read_dated(*stmt);
}

}  // namespace

Result<std::vector<std::string>> get_photos_on_this_day(LibraryDatabase& db, Clock::time_point now) {
    const DateKeys keys = keys_for(now);
    auto conn = db.lock_reader();  // as above
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, kOnThisDayPaths);
    if (!stmt) return fail("prepare get_photos_on_this_day 失败: {}", stmt.error().message);
    auto bound = stmt->bind_text(1, keys.month_day);
    if (bound) bound = stmt->bind_text(2, keys.year);
    if (!bound) return fail("query get_photos_on_this_day 失败: {}", bound.error().message);
    return stmt->collect_texts();
}

Result<std::vector<DatedPhoto>> get_photos_on_this_day_by_year(LibraryDatabase& db, Clock::time_point now) {
    const DateKeys keys = keys_for(now);
    return dated_query(db, "get_photos_on_this_day_by_year", kOnThisDayByYear, keys.month_day, keys.year);
}

Result<std::vector<DatedPhoto>> get_photos_this_week_by_year(LibraryDatabase& db, Clock::time_point now) {
    const DateKeys keys = keys_for(now);
    return dated_query(db, "get_photos_this_week_by_year", kThisWeekByYear, keys.year, keys.moment);
}

DatedStatement on_this_day_by_year_statement(Clock::time_point now) {
    DateKeys keys = keys_for(now);
    return {kOnThisDayByYear, std::move(keys.month_day), std::move(keys.year)};
}

DatedStatement this_week_by_year_statement(Clock::time_point now) {
    DateKeys keys = keys_for(now);
    return {kThisWeekByYear, std::move(keys.year), std::move(keys.moment)};
}

Result<MemoryPhotos> get_memory_photos(LibraryDatabase& db, Clock::time_point now) {
    const DateKeys keys = keys_for(now);
    auto conn = db.lock_reader();  // as the by-year reads
    if (!conn) return std::unexpected(conn.error());
    auto stmt = conn->prepare_cached(kMemoriesByYear);
    if (!stmt) return fail("prepare get_memory_photos 失败: {}", stmt.error().message);
    auto bound = stmt->bind_text(1, keys.year);
    if (bound) bound = stmt->bind_text(2, keys.moment);
    if (bound) bound = stmt->bind_text(3, keys.month_day);
    if (!bound) return fail("query get_memory_photos 失败: {}", bound.error().message);
    MemoryPhotos out;
    auto walked = core::for_each_row(*stmt, [&](const core::Statement& row) -> Result<void> {
        DatedPhoto p;
        std::string* fields[] = {&p.year, &p.path, &p.datetime};
        for (int i = 0; i < 3; ++i) {
            auto t = row.column_text(i);
            if (!t) return std::unexpected(t.error());
            *fields[i] = std::move(*t);
        }
        auto same_day = row.column_int(3);
        if (!same_day) return std::unexpected(same_day.error());
        (*same_day != 0 ? out.on_this_day : out.this_week).push_back(std::move(p));
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

Result<std::vector<MomentPhoto>> get_photos_for_moments(LibraryDatabase& db) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn,
                                   "SELECT path, datetime, blur_score FROM photos WHERE has_embedding = 1 AND "
                                   "datetime != '' ORDER BY datetime ASC");
    if (!stmt) return fail("prepare get_photos_for_moments 失败: {}", stmt.error().message);
    if (stmt->parameter_count() != 0)
        return fail("query get_photos_for_moments 失败: {}", "the statement declares parameters");
    std::vector<MomentPhoto> out;
    auto walked = core::for_each_row(*stmt, [&](const core::Statement& row) -> Result<void> {
        MomentPhoto p;
        auto path = row.column_text(0);
        if (!path) return std::unexpected(path.error());
        auto dt = row.column_text(1);
        if (!dt) return std::unexpected(dt.error());
        auto blur = row.column_real(2);
        if (!blur) return std::unexpected(blur.error());
        p.path = std::move(*path), p.datetime = std::move(*dt), p.blur_score = *blur;
        out.push_back(std::move(p));
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

}  // namespace qm::db
