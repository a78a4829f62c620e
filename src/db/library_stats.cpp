#include "db/library_stats.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include <sqlite3.h>

#include "core/sqlite/sql_statement.hpp"

namespace qm::db {
namespace {

// A LIMIT literal beyond 63 bits would be read as a real number and refused; this one means "all".
constexpr std::uint64_t kMaxLimit = std::numeric_limits<std::int64_t>::max();

struct GroupingSql {
    std::string_view expression;
    std::string_view filter;
    // The photos one at a time, or their capture days (photo_day_counts: a day is the first ten
    // characters of the capture time, the whole text when shorter, so a grouping by a part of
    // those ten reads a few thousand day rows instead of the whole library).
    bool by_day = false;
};

GroupingSql grouping_sql(StatsGrouping g) {
    switch (g) {
        case StatsGrouping::camera: return {"camera", "camera != ''"};
        case StatsGrouping::lens: return {"lens", "lens != ''"};
        case StatsGrouping::year: return {"substr(day,1,4)", "day != ''", true};
        case StatsGrouping::month: return {"substr(day,1,7)", "day != ''", true};
        // A stored text that is no date has no weekday (NULL); without the second test one such
        // photo would fail the whole statistics answer. A capture time's weekday is its date's
        // (a time of day never moves it to another day).
        case StatsGrouping::weekday: return {"strftime('%w', day)", "day != '' AND strftime('%w', day) IS NOT NULL", true};
        case StatsGrouping::hour: return {"substr(datetime,12,2)", "datetime != '' AND length(datetime) >= 13"};
        case StatsGrouping::location: return {"location", "location != ''"};
        case StatsGrouping::rating: return {"rating", "1=1"};
        case StatsGrouping::resolution_under_2mp: return {"'val'", "width * height < 2000000"};
        case StatsGrouping::resolution_2_8mp:
            return {"'val'", "width * height >= 2000000 AND width * height < 8000000"};
        case StatsGrouping::resolution_8_16mp:
            return {"'val'", "width * height >= 8000000 AND width * height < 16000000"};
        case StatsGrouping::resolution_16_24mp:
            return {"'val'", "width * height >= 16000000 AND width * height < 24000000"};
        case StatsGrouping::resolution_over_24mp: return {"'val'", "width * height >= 24000000"};
    }
    return {"'val'", "0"};
}

// Prepares a statement that binds nothing; `name` labels the failure to start it.
Result<core::Statement> prepare_unbound(sqlite3* conn, std::string_view sql, std::string_view name) {
    auto stmt = core::Statement::prepare(conn, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (stmt->parameter_count() != 0) return fail("query {} 失败: {}", name, "the statement declares parameters");
    return stmt;
}

}  // namespace

Result<std::vector<std::string>> filter_candidates(LibraryDatabase& db, std::string_view column) {
    if (column != "camera" && column != "location") return fail("不允许的候选列: {}", column);
    auto conn = db.lock_scanner();  // a pass over every photo
    if (!conn) return std::unexpected(conn.error());
    auto stmt = prepare_unbound(
        *conn, fmt::format("SELECT DISTINCT {0} AS v FROM photos WHERE {0} != '' ORDER BY v", column),
        "filter_candidates");
    if (!stmt) return std::unexpected(stmt.error());
    return stmt->collect_texts();
}

Result<std::vector<GroupCount>> photo_stats_group_by(LibraryDatabase& db, StatsGrouping grouping, std::uint64_t limit) {
    const GroupingSql sql = grouping_sql(grouping);
    auto conn = db.lock_scanner();  // a pass over every photo
    if (!conn) return std::unexpected(conn.error());
    auto stmt = prepare_unbound(*conn,
                                fmt::format("SELECT {} AS g, {} AS c FROM {} WHERE {} GROUP BY g ORDER BY c DESC LIMIT {}",
                                            sql.expression, sql.by_day ? "SUM(photo_count)" : "COUNT(*)",
                                            sql.by_day ? "photo_day_counts" : "photos", sql.filter,
                                            std::min<std::uint64_t>(limit, kMaxLimit)),
                                "photo_stats_group_by");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<GroupCount> out;
    auto walked = core::for_each_row(*stmt, [&](const core::Statement& s) -> Result<void> {
        GroupCount row;
        if (auto text = s.column_text(0)) {
            row.g = std::move(*text);
        } else {
            auto number = s.column_int(0);  // the rating grouping
            if (!number) return std::unexpected(text.error());
            row.g = std::to_string(*number);
        }
        auto c = s.column_int(1);
        if (!c) return std::unexpected(c.error());
        row.c = *c;
        out.push_back(std::move(row));
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

namespace {

std::atomic<std::uint64_t> g_summary_writes{0};

void count_summary_write(void*, int, const char*, const char* table, sqlite3_int64) {
    if (std::strcmp(table, "photos") == 0 || std::strcmp(table, "favorites") == 0)
        g_summary_writes.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

Result<ChangeStamp> library_change_stamp(LibraryDatabase& db) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    // Set again each time (it only replaces the same function): a connection seen for the first
    // time counts from now on, and its first stamp has no earlier answer to match.
    sqlite3_update_hook(*conn, count_summary_write, nullptr);
    auto stmt = prepare_unbound(*conn,
                                "SELECT (SELECT data_version FROM pragma_data_version), "
                                "ifnull((SELECT max(rowid) FROM photos), 0), (SELECT count(*) FROM favorites)",
                                "library_change_stamp");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail_text("Query returned no rows");
    ChangeStamp out{g_summary_writes.load(std::memory_order_relaxed)};
    for (auto [col, field] : {std::pair{0, &out.data_version}, {1, &out.last_photo}, {2, &out.favorites}}) {
        auto value = stmt->column_int(col);
        if (!value) return std::unexpected(value.error());
        *field = *value;
    }
    return out;
}

Result<std::vector<CityFootprintRow>> get_city_footprint(LibraryDatabase& db) {
    auto conn = db.lock_scanner();  // a pass over every photo
    if (!conn) return std::unexpected(conn.error());
    // An undated photo counts for its place, but its empty text is no first visit.
    auto stmt = prepare_unbound(*conn,
                                "SELECT location, COUNT(*) AS cnt, COALESCE(MIN(CASE WHEN datetime != '' THEN datetime "
                                "END), '') AS first_dt, MAX(datetime) AS last_dt, "
                                "COALESCE(MAX(CASE WHEN gps != '' THEN gps END), '') AS gps, MIN(path) AS sp "
                                "FROM photos WHERE location != '' GROUP BY location ORDER BY cnt DESC",
                                "get_city_footprint");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<CityFootprintRow> out;
    auto walked = core::for_each_row(*stmt, [&](const core::Statement& s) -> Result<void> {
        CityFootprintRow row;
        auto location = s.column_text(0);
        if (!location) return std::unexpected(location.error());
        auto cnt = s.column_int(1);
        if (!cnt) return std::unexpected(cnt.error());
        row.location = std::move(*location);
        row.cnt = *cnt;
        std::string* texts[] = {&row.first_dt, &row.last_dt, &row.gps, &row.sp};
        for (int i = 0; i < 4; ++i) {
            auto t = s.column_text(2 + i);
            if (!t) return std::unexpected(t.error());
            *texts[i] = std::move(*t);
        }
        out.push_back(std::move(row));
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

}  // namespace qm::db
