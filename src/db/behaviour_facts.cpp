/*
 * Runs five aggregate or listing queries over the recent window of behavior_events, turns each
 * result into a JSON value and upserts it as text under a fixed key. distill_behavior_facts holds
 * the connection for the whole run and walks a table of key and function pairs. The functions
 * share each_row, which binds the window start and feeds rows to a callback that appends to the
 * JSON. An error from a query or a write is returned at once, so facts written earlier in the run
 * stay and later ones keep their previous text.
 */
#include "db/behaviour_facts.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include "core/sqlite/sql_statement.hpp"
#include "records/json_writer.hpp"

namespace qm::db {
namespace {

// The counts come from the UI: SUM would fail the whole run (and the pruning after it) on an
// overflow for as long as one such event stays in the window; TOTAL cannot overflow, and the
// cast back saturates at the 64-bit bounds. No count gives 0, as SUM's NULL did.
constexpr std::string_view kTopQueries =
    "SELECT target, COUNT(*) n,\n"
    "       CAST(TOTAL(CAST(json_extract(detail, '$.resultCount') AS INTEGER)) AS INTEGER)\n"
    "FROM behavior_events\n"
    "WHERE event='search_query' AND ts >= ?1 AND target != ''\n"
    "GROUP BY target ORDER BY n DESC LIMIT 20";
// Here n counts only the runs that found nothing: a query searched five times, twice without
// results, has n = 2 here and n = 5 in kTopQueries. An event without resultCount is left out,
// because NULL = 0 is not true in SQL.
constexpr std::string_view kEmptyQueries =
    "SELECT target, COUNT(*) n\n"
    "FROM behavior_events\n"
    "WHERE event='search_query' AND ts >= ?1 AND target != ''\n"
    "  AND CAST(json_extract(detail, '$.resultCount') AS INTEGER) = 0\n"
    "GROUP BY target ORDER BY n DESC LIMIT 20";
// An event with no dimension member passes the type test through coalesce and lands in a NULL
// group, which filter_bias drops after the LIMIT; the fact may then hold nine entries although
// more dimensions exist. An explicit JSON null has the type 'null' and is filtered out here.
constexpr std::string_view kFilterBias =
    "SELECT json_extract(detail, '$.dimension') dim, COUNT(*) n\n"
    "FROM behavior_events\n"
    "WHERE event='filter_apply' AND ts >= ?1\n"
    // A dimension the UI sent as a number or an object is skipped: one such event would
    // otherwise fail every run (and the pruning after it) for as long as it stays in the window.
    "  AND coalesce(json_type(detail, '$.dimension'), 'text') = 'text'\n"
    "GROUP BY dim ORDER BY n DESC LIMIT 10";
// No DISTINCT or grouping, so a name used for two albums appears twice and takes two of the twenty
// places.
constexpr std::string_view kAlbumNaming =
    "SELECT target FROM behavior_events\n"
    "WHERE event='album_create' AND ts >= ?1 AND target != ''\n"
    "ORDER BY ts DESC LIMIT 20";
// AVG ignores events without a rating but COUNT(*) includes them: ratings 4 and 5 plus one event
// lacking the member give an average of 4.5 with a count of 3.
constexpr std::string_view kRatingTendency =
    "SELECT AVG(CAST(json_extract(detail, '$.rating') AS REAL)), COUNT(*)\n"
    "FROM behavior_events\n"
    "WHERE event='rating_set' AND ts >= ?1";

using RowReader = std::function<Result<void>(const core::Statement&)>;

// Runs one window query (?1 = since), handing each row to `row`.
Result<void> each_row(sqlite3* conn, std::string_view sql, std::int64_t since, const RowReader& row) {
    auto stmt = core::Statement::prepare(conn, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_int(1, since); !b) return b;
    return core::for_each_row(*stmt, row);
}

// hits is the sum over the repeats of a query, not its latest result count: three runs that found
// 3, 0 and 4 photos give n = 3 and hits = 7.
Result<json::Value> top_queries(sqlite3* conn, std::int64_t since) {
    json::Value out = json::Value::array();
    auto done = each_row(conn, kTopQueries, since, [&](const core::Statement& s) -> Result<void> {
        auto q = s.column_text(0);
        if (!q) return std::unexpected(q.error());
        auto n = s.column_int(1);
        if (!n) return std::unexpected(n.error());
        auto hits = s.column_opt_int(2);
        if (!hits) return std::unexpected(hits.error());
        out.push_back(json::Value{{"hits", hits->value_or(0)}, {"n", *n}, {"q", std::move(*q)}});
        return {};
    });
    if (!done) return std::unexpected(done.error());
    return out;
}

Result<json::Value> empty_queries(sqlite3* conn, std::int64_t since) {
    json::Value out = json::Value::array();
    auto done = each_row(conn, kEmptyQueries, since, [&](const core::Statement& s) -> Result<void> {
        auto q = s.column_text(0);
        if (!q) return std::unexpected(q.error());
        auto n = s.column_int(1);
        if (!n) return std::unexpected(n.error());
        out.push_back(json::Value{{"n", *n}, {"q", std::move(*q)}});
        return {};
    });
    if (!done) return std::unexpected(done.error());
    return out;
}

Result<json::Value> filter_bias(sqlite3* conn, std::int64_t since) {
    json::Value out = json::Value::array();
    auto done = each_row(conn, kFilterBias, since, [&](const core::Statement& s) -> Result<void> {
        // Read as optional because the group of events without a dimension has NULL here; it is
        // skipped below rather than treated as an error.
        auto dim = s.column_opt_text(0);
        if (!dim) return std::unexpected(dim.error());
        auto n = s.column_int(1);
        if (!n) return std::unexpected(n.error());
        if (*dim) out.push_back(json::Value{{"dim", std::move(**dim)}, {"n", *n}});
        return {};
    });
    if (!done) return std::unexpected(done.error());
    return out;
}

Result<json::Value> album_naming(sqlite3* conn, std::int64_t since) {
    json::Value out = json::Value::array();
    auto done = each_row(conn, kAlbumNaming, since, [&](const core::Statement& s) -> Result<void> {
        auto name = s.column_text(0);
        if (!name) return std::unexpected(name.error());
        out.push_back(std::move(*name));
        return {};
    });
    if (!done) return std::unexpected(done.error());
    return out;
}

Result<json::Value> rating_tendency(sqlite3* conn, std::int64_t since) {
    std::optional<json::Value> out;
    auto done = each_row(conn, kRatingTendency, since, [&](const core::Statement& s) -> Result<void> {
        auto avg = s.column_opt_real(0);
        if (!avg) return std::unexpected(avg.error());
        auto n = s.column_int(1);
        if (!n) return std::unexpected(n.error());
        json::Value value = json::Value::object();
        // JSON has no number for infinity, and an oversized rating can make the average infinite;
        // such an average is written as null, like that of an empty window.
        value["avg"] = *avg && std::isfinite(**avg) ? json::Value(**avg) : json::Value(nullptr);
        value["n"] = *n;
        out = std::move(value);
        return {};
    });
    if (!done) return std::unexpected(done.error());
    // An aggregate without GROUP BY gives one row even when no event matches, so an empty window
    // ends as {"avg":null,"n":0} and this branch is only a guard.
    if (!out) return fail_text("Query returned no rows");
    return std::move(*out);
}

}  // namespace

// ON CONFLICT(k) needs a unique key on k. It makes a repeated run replace the text and time of a
// fact instead of adding a row. The inner lambda gathers the failures of prepare, bind and run so
// that one message can name the key.
Result<void> upsert_behavior_fact(sqlite3* conn, std::string_view key, std::string_view value, std::int64_t now_ms) {
    auto run = [&]() -> Result<void> {
        auto stmt = core::Statement::prepare(conn,
                                       "INSERT INTO behavior_facts (k, v, updated_at) VALUES (?1, ?2, ?3)\n"
                                       "                 ON CONFLICT(k) DO UPDATE SET v=?2, updated_at=?3");
        if (!stmt) return std::unexpected(stmt.error());
        if (auto b = stmt->bind_text(1, key); !b) return b;
        if (auto b = stmt->bind_text(2, value); !b) return b;
        if (auto b = stmt->bind_int(3, now_ms); !b) return b;
        return stmt->run();
    };
    if (auto done = run(); !done) return fail("写 behavior_facts({}) 失败: {}", key, done.error().message);
    return {};
}

Result<void> distill_behavior_facts(LibraryDatabase& db, std::int64_t now_ms) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    std::int64_t since = 0;
    // The window length is positive, so an overflow can only go below the range, and clamping to
    // the minimum lets every event in. Otherwise a now of 3,000,000,000 gives 408,000,000, and an
    // event at exactly that time still counts.
    if (__builtin_sub_overflow(now_ms, kDistillWindowMs, &since)) since = std::numeric_limits<std::int64_t>::min();
    using Fact = Result<json::Value> (*)(sqlite3*, std::int64_t);
    // In this order, each written before the next query runs (no transaction around them).
    constexpr std::pair<std::string_view, Fact> kFacts[] = {
        {"search.top_queries", &top_queries},   {"search.empty_queries", &empty_queries},
        {"filter.bias", &filter_bias},          {"album.naming", &album_naming},
        {"rating.tendency", &rating_tendency},
    };
    // The five facts share one since and one now_ms, so they describe the same window start and
    // carry the same updated_at.
    for (const auto& [key, fact] : kFacts) {
        auto value = fact(*conn, since);
        if (!value) return std::unexpected(value.error());
        if (auto written = upsert_behavior_fact(*conn, key, json::dump(*value), now_ms); !written) return written;
    }
    return {};
}

}  // namespace qm::db
