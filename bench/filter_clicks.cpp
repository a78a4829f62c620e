// filter_clicks: the sidebar's rating and colour clicks on the million-photo library of
// library_scale (written by `library_scale --prepare` when missing). Each line times the work the server does
// for a click against the statement that answered it before the rating's dates went into its
// index and the colours were filed in cells (the indexes of before made for the run, dropped at
// its end):
// - rating_cold: the first rating filter after an open, each round on a freshly opened database
//   (the OS's cache warm, SQLite's empty), the ordered ids of rating >= 3;
// - rating_filter: the same click through the dispatcher's composite_search, warm, its first page;
// - colour_filter: the Red swatch through the command against the statement of before: a range of
//   one axis of an index of the chroma points (made here for the run and dropped at its end), every
//   row of it measured, then the page.
// Usage: filter_clicks [rows]   (default 1000000)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/ipc/ipc_dispatcher.hpp"
#include "app/ipc/search_ipc.hpp"
#include "core/process_env.hpp"
#include "core/runtime.hpp"
#include "core/sqlite/sql_statement.hpp"
#include "db/photo_listing.hpp"
#include "db/sql/library_database.hpp"
#include "db/sql/sql_query.hpp"
#include "service/albums/smart_album_rules.hpp"
#include "service/search/composite_search.hpp"
#include "service/search/id_listing.hpp"
#include "bench_library.hpp"
#include "search_library.hpp"

namespace fs = std::filesystem;

namespace {

using bench::Clock;
using bench::ms;
using bench::percentile;

// Texts are never embedded here: every click is filters alone.
class NoTexts final : public bench::PlannedQueries {
public:
    qm::Result<qm::ml::Embedding> embed_text(std::string_view) const override { return none(); }
    qm::Result<std::vector<qm::ml::Embedding>> embed_texts(std::span<const std::string>) const override { return none(); }
};

// The library with the indexes of before dropped again (the other benchmarks plan on it).
qm::db::LibraryDatabase* g_library = nullptr;
void drop_indexes_of_before() {
    if (g_library == nullptr) return;
    auto conn = g_library->lock_connection();
    if (conn) (void)qm::core::exec_batch(*conn, "DROP INDEX IF EXISTS bench_rating_alone; DROP INDEX IF EXISTS bench_colour_chroma");
}

void fail_on(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "filter_clicks: %s\n", what.c_str());
    drop_indexes_of_before();
    std::_Exit(1);
}

// The ids a statement selects, read on the database's reader as the command reads its matches.
std::size_t ids_of(qm::db::LibraryDatabase& db, const qm::db::SqlCondition& sql, const std::vector<qm::core::SqlValue>& values) {
    auto ids = qm::db::query_ids_by_sql(db, sql, values);
    fail_on(ids.has_value(), ids ? "" : ids.error().message);
    return ids->size();
}

// The ids, then the first page of a hundred read by id as the command's listing reads it.
std::size_t first_page(qm::db::LibraryDatabase& db, const qm::db::SqlCondition& sql, const std::vector<qm::core::SqlValue>& values) {
    auto ids = qm::db::query_ids_by_sql(db, sql, values);
    fail_on(ids.has_value(), ids ? "" : ids.error().message);
    const std::size_t count = ids->size();
    qm::service::IdListingSource source{&db, std::move(*ids), 100, 1.0, qm::service::MetaPresence::composite, {}, {}};
    auto listed = qm::service::id_listing(std::move(source), 0);
    fail_on(listed.has_value(), listed ? "" : listed.error().message);
    return count;
}

// The Red swatch's ordered ids as they were read before the cells: the rows of a range of 2a
// whose other axes are within reach, each measured.
struct Statement {
    qm::db::SqlCondition sql;
    std::vector<qm::core::SqlValue> values;
};
Statement chroma_range_ids(double r, double g, double b, double tolerance) {
    const double pa = r - (g + b) / 2.0, pb = 0.8660254037844386 * (g - b), lightness = (r + g + b) / 3.0;
    const double w = 0.5 + 0.5 * std::max(0.0, 1.0 - std::sqrt(pa * pa + pb * pb) / 60.0);
    Statement out{qm::db::SqlCondition(
        "SELECT photo_id FROM (SELECT c.datetime, c.photo_id FROM photo_colors c INDEXED BY bench_colour_chroma "
        "WHERE c.photo_id IS NOT NULL AND 2 * c.r - c.g - c.b BETWEEN ? AND ? AND c.g - c.b BETWEEN ? AND ? AND "
        "c.r + c.g + c.b BETWEEN ? AND ? AND ? * ((c.r + c.g + c.b) / 3.0 - ?) * ((c.r + c.g + c.b) / 3.0 - ?) + "
        "((2 * c.r - c.g - c.b) / 2.0 - ?) * ((2 * c.r - c.g - c.b) / 2.0 - ?) + "
        "(0.8660254037844386 * (c.g - c.b) - ?) * (0.8660254037844386 * (c.g - c.b) - ?) <= ? * ? + 1e-9) "
        "ORDER BY datetime DESC, photo_id DESC"),
                  {}};
    const double reach = std::sqrt(tolerance * tolerance + 1e-9) + 1e-6;
    const auto range = [&](double centre, double half, double step) {
        out.values.emplace_back(std::floor((centre - half) / step));
        out.values.emplace_back(std::ceil((centre + half) / step));
    };
    range(pa, reach, 0.5);
    range(pb, reach, 0.8660254037844386);
    range(lightness, reach / w, 1.0 / 3.0);
    for (double x : {w * w, lightness, lightness, pa, pa, pb, pb, tolerance, tolerance}) out.values.emplace_back(x);
    return out;
}

struct Line {
    std::string name, ours, base;
    std::vector<Clock::duration> o, b;
};

template <class Ours, class Base>
Line measure(std::string name, std::string ours_what, std::string base_what, int rounds, int warm_up, Ours&& ours,
             Base&& base) {
    bench::RoundTimes t = bench::alternate_rounds(rounds, warm_up, [](int) {}, ours, base);
    return {std::move(name), std::move(ours_what), std::move(base_what), std::move(t.ours), std::move(t.base)};
}

void print_plan(qm::db::LibraryDatabase& db, const std::string& sql) {
    auto conn = db.lock_reader();
    if (!conn) return;
    auto plan = qm::core::Statement::prepare(*conn, "EXPLAIN QUERY PLAN " + sql);
    if (!plan) return;
    std::printf("%s\n", sql.c_str());
    while (plan->step().value_or(false)) std::printf("    %s\n", plan->column_text(3).value_or("").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    qm::core::prepare_process_environment();  // before any thread
    const std::size_t rows = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
    const fs::path build = QM_BENCH_BINARY_DIR;
    const fs::path data = build / "bench-data" / ("library_scale-" + std::to_string(rows));
    const fs::path file = data / "photo_db.sqlite";
    if (!fs::exists(data / "library_scale.complete")) {
        // The library is library_scale's: it writes it, next to this program.
        const fs::path writer = fs::canonical("/proc/self/exe").parent_path() / "library_scale";
        const std::string command = writer.string() + " " + std::to_string(rows) + " --prepare";
        fail_on(std::system(command.c_str()) == 0 && fs::exists(data / "library_scale.complete"), "could not run " + command);
    }
    setenv("XDG_DATA_HOME", (build / "bench-data").c_str(), 1);

    const auto open_start = Clock::now();
    auto opened = qm::db::init_read_db(file);
    fail_on(opened.has_value(), opened ? "" : opened.error().message);
    qm::db::LibraryDatabase& db = *qm::db::read_db();
    std::printf("filter_clicks: %zu photos, opened (schema brought up to date) in %.0f ms\n", rows,
                ms(Clock::now() - open_start));
    g_library = &db;
    const bool made = [&] {
        auto conn = db.lock_connection();
        return conn && qm::core::exec_batch(*conn, "CREATE INDEX IF NOT EXISTS bench_rating_alone ON photos(rating); "
                                                   "CREATE INDEX IF NOT EXISTS bench_colour_chroma ON photo_colors("
                                                   "2 * r - g - b, g - b, r + g + b, datetime, photo_id)")
                           .has_value();
    }();
    fail_on(made, "the indexes of before");
    // The rating filter's ordered ids as the command builds them, and as they were read before.
    qm::SmartAlbumRule rated;
    rated.conditions = {qm::RatingMinCondition{3}};
    const qm::service::CandidateStatement ours_ids = qm::service::match_ids_statement(rated);
    const qm::db::SqlCondition before_ids(
        "SELECT id FROM photos INDEXED BY bench_rating_alone WHERE rating >= ? ORDER BY +datetime DESC, id DESC");
    const std::vector<qm::core::SqlValue> three{std::int64_t{3}};

    std::vector<Line> lines;
    lines.push_back(measure(
        "rating_cold", "rating >= 3 ids, fresh open", "the same, rating's index alone", 10, 0,
        [&](int) {
            auto fresh = qm::db::LibraryDatabase::open(file);
            fail_on(fresh.has_value(), "fresh open");
            (void)ids_of(**fresh, ours_ids.sql, ours_ids.values);
        },
        [&](int) {
            auto fresh = qm::db::LibraryDatabase::open(file);
            fail_on(fresh.has_value(), "fresh open");
            (void)ids_of(**fresh, before_ids, three);
        }));

    auto runtime = qm::core::start_process_runtime();
    fail_on(runtime.has_value(), "runtime");
    qm::app::Dispatcher dispatcher(nullptr, bench::runtime_executors(*runtime));
    NoTexts no_texts;
    qm::app::register_search_commands(dispatcher, no_texts);
    const auto click = [&](const nlohmann::json& filters) {
        auto answer = dispatcher.call("composite_search", {{"query", {{"semantic", nullptr}, {"filters", filters}}},
                                                           {"topK", 10000}, {"pageSize", 100}});
        fail_on(answer.has_value(), answer ? "" : "composite_search: " + answer.error().message);
    };
    lines.push_back(measure(
        "rating_filter", "dispatcher composite_search rating >= 3", "ids off the rating's index alone + page", 100, 2,
        [&](int) { click(nlohmann::json::array({{{"type", "rating_min"}, {"value", 3}}})); },
        [&](int) { (void)first_page(db, before_ids, three); }));

    qm::SmartAlbumRule red;
    red.conditions = {qm::ColorCondition{231, 76, 60, 100}};
    const qm::service::CandidateStatement red_ids = qm::service::match_ids_statement(red);
    const Statement red_before = chroma_range_ids(231, 76, 60, 100);
    lines.push_back(measure(
        "colour_filter", "dispatcher composite_search, Red swatch", "chroma range ids, sorted by SQLite + page", 40, 2,
        [&](int) { click(nlohmann::json::array({{{"type", "color"}, {"r", 231}, {"g", 76}, {"b", 60}, {"tolerance", 100}}})); },
        [&](int) { (void)first_page(db, red_before.sql, red_before.values); }));
    std::printf("Red swatch: %zu matches now, %zu before\n", ids_of(db, red_ids.sql, red_ids.values),
                ids_of(db, red_before.sql, red_before.values));

    std::printf("\n%-14s %-40s %9s %9s   %-40s %9s %9s\n", "name", "ours", "p50 ms", "p95 ms", "baseline", "p50 ms",
                "p95 ms");
    for (const Line& l : lines)
        std::printf("%-14s %-40s %9.2f %9.2f   %-40s %9.2f %9.2f\n", l.name.c_str(), l.ours.c_str(),
                    ms(percentile(l.o, 0.5)), ms(percentile(l.o, 0.95)), l.base.c_str(), ms(percentile(l.b, 0.5)),
                    ms(percentile(l.b, 0.95)));
    std::printf("\nquery plans:\n");
    print_plan(db, ours_ids.sql.text());
    print_plan(db, before_ids.text());
    print_plan(db, red_ids.sql.text());
    print_plan(db, red_before.sql.text());
    drop_indexes_of_before();
    std::printf("\ngoal: a click's server work well under the 300 ms of its first cards; every ratio >= 1, rating_cold's >= 2\n");
    for (const Line& l : lines)
        std::printf("RATIO filter_clicks_%s %.3f\n", l.name.c_str(),
                    ms(percentile(l.b, 0.95)) / std::max(ms(percentile(l.o, 0.95)), 1e-6));
    std::fflush(stdout);
    std::_Exit(0);  // the process-wide runtime and stores are never torn down
}
