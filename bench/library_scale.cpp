// library_scale: a library of a million photos kept interactive. On a generated library (1M photo
// rows with dates over 20 years, 200 cameras, 5% rated, 10% with places, a dominant colour each,
// and 1M vectors) it times the open of the library (database + vectors) to the first answered
// search, then the p50 and p95 of each command through the IPC dispatcher (or the database
// function the browse view calls where no command answers it yet) against the bare SQL statement
// or bare scan it runs, on the same data in the same run, rounds alternating so a shared
// machine's load hits both alike. Last it prints the query plan of every statement the commands ran.
// Usage: library_scale [rows] [--only NAME] [--prepare]   (default 1000000; the library is kept in
// the build tree between runs; --only times the one line NAME and skips the statements the day
// counts replaced; --prepare writes the library and ends, for the browser benchmark ui_scale)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>

#include <boost/asio/post.hpp>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "app/ipc/browse_ipc.hpp"
#include "app/ipc/ipc_answer.hpp"
#include "app/ipc/ipc_dispatcher.hpp"
#include "app/ipc/listing_ipc.hpp"
#include "app/ipc/places_ipc.hpp"
#include "app/ipc/search_ipc.hpp"
#include "core/log/logger.hpp"
#include "core/process_env.hpp"
#include "core/runtime.hpp"
#include "core/shared_state.hpp"
#include "db/date_listings.hpp"
#include "db/date_queries.hpp"
#include "db/photo_library.hpp"
#include "db/photo_listing.hpp"
#include "db/sql/library_database.hpp"
#include "db/vec/half_float.hpp"
#include "db/vec/vec_file.hpp"
#include "ml/engine/clip_engine.hpp"
#include "service/albums/smart_album_rules.hpp"
#include "service/places/place_upgrade.hpp"
#include "service/search/composite_search.hpp"
#include "service/search/query_embedding.hpp"
#include "bench_library.hpp"
#include "search_library.hpp"
#include "text_tower.hpp"

namespace fs = std::filesystem;

namespace {

using bench::Clock;
using bench::kDim;
using bench::library_vector;
using bench::ms;
using bench::percentile;
using bench::splitmix;
constexpr int kCameras = 200;
constexpr const char* kComplete = "library_scale.complete";

std::string camera_name(std::uint64_t c) { return fmt::format("Camera {:03}", c); }

bool sql_ok(sqlite3* db, int rc, const char* what) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    std::fprintf(stderr, "library_scale: %s: %s\n", what, sqlite3_errmsg(db));
    return false;
}

// The photo rows in one transaction through one prepared statement: row i owns vector row i.
bool write_photo_rows(const fs::path& data, std::size_t rows) {
    auto opened = qm::db::LibraryDatabase::open(data / "photo_db.sqlite");
    if (!opened) {
        std::fprintf(stderr, "library_scale: database: %s\n", opened.error().message.c_str());
        return false;
    }
    auto conn = (*opened)->lock_connection();
    if (!conn) return false;
    sqlite3* db = conn->get();
    if (!sql_ok(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin")) return false;
    sqlite3_stmt* insert = nullptr;
    if (!sql_ok(db,
                sqlite3_prepare_v2(db,
                                   "INSERT INTO photos (image_id, path, mtime, timestamp, datetime, camera, gps, location, "
                                   "width, height, has_embedding, rating, vec_row) "
                                   "VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6, ?7, 4000, 3000, 1, ?8, ?9)",
                                   -1, &insert, nullptr),
                "prepare"))
        return false;
    constexpr std::int64_t kFirst = 1'104'537'600;  // 2005-01-01 00:00:00 UTC
    constexpr std::int64_t kSpan = 20ll * 365 * 86'400;
    for (std::size_t i = 0; i < rows; ++i) {
        std::uint64_t state = i * 0x51AF'D7ED'558C'CD1Dull + 11;
        const std::int64_t t = kFirst + static_cast<std::int64_t>(splitmix(state) % kSpan);
        const std::time_t tt = t;
        std::tm tm{};
        gmtime_r(&tt, &tm);
        char datetime[32];
        std::strftime(datetime, sizeof datetime, "%Y-%m-%d %H:%M:%S", &tm);
        const std::uint64_t camera = splitmix(state) % kCameras;
        const std::uint64_t rated = splitmix(state);
        const std::uint64_t placed = splitmix(state);
        const std::string image_id = fmt::format("img-{}", i);
        const std::string path = fmt::format("/library/{:04}/{:02}/IMG_{:07}.jpg", tm.tm_year + 1900, tm.tm_mon + 1, i);
        const std::string cam = camera_name(camera);
        const bool has_place = placed % 10 == 0;
        const std::string gps = has_place ? fmt::format("{:.5f},{:.5f}", 20.0 + (placed >> 40) % 2000 / 100.0,
                                                        100.0 + (placed >> 20) % 2000 / 100.0)
                                          : std::string();
        const std::string location = has_place ? fmt::format("City {}", (placed >> 8) % 50) : std::string();
        sqlite3_bind_text(insert, 1, image_id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(insert, 3, static_cast<double>(t));
        sqlite3_bind_text(insert, 4, datetime, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, cam.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 6, gps.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 7, location.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 8, rated % 20 == 0 ? static_cast<int>(1 + (rated >> 32) % 5) : 0);
        sqlite3_bind_int64(insert, 9, static_cast<sqlite3_int64>(i));
        if (!sql_ok(db, sqlite3_step(insert), "insert")) return false;
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    // No ANALYZE: the application never runs one, so the planner sees what it sees in a user's file.
    return sql_ok(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
}

// One colour row for each photo, as the colour backfill stores them (photo_colors is keyed by
// path), in one transaction through one prepared statement: uniform over the RGB cube, from the
// photo's id. Written once: a library of an earlier run without them gets them at its next run.
bool write_colour_rows(sqlite3* db) {
    sqlite3_stmt* present = nullptr;
    if (!sql_ok(db, sqlite3_prepare_v2(db, "SELECT 1 FROM photo_colors LIMIT 1", -1, &present, nullptr), "colour check"))
        return false;
    const bool has_colours = sqlite3_step(present) == SQLITE_ROW;
    sqlite3_finalize(present);
    if (has_colours) return true;
    const auto start = Clock::now();
    if (!sql_ok(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin")) return false;
    sqlite3_stmt* photos = nullptr;
    sqlite3_stmt* insert = nullptr;
    if (!sql_ok(db, sqlite3_prepare_v2(db, "SELECT id, path FROM photos ORDER BY id", -1, &photos, nullptr), "photos") ||
        !sql_ok(db, sqlite3_prepare_v2(db, "INSERT INTO photo_colors (path, r, g, b) VALUES (?1, ?2, ?3, ?4)", -1, &insert,
                                       nullptr),
                "prepare colours"))
        return false;
    std::size_t n = 0;
    while (sqlite3_step(photos) == SQLITE_ROW) {
        std::uint64_t state = static_cast<std::uint64_t>(sqlite3_column_int64(photos, 0)) * 0x9E37'79B9'7F4A'7C15ull + 29;
        const std::uint64_t rgb = splitmix(state);
        sqlite3_bind_text(insert, 1, reinterpret_cast<const char*>(sqlite3_column_text(photos, 1)),
                          sqlite3_column_bytes(photos, 1), SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 2, static_cast<int>(rgb & 0xff));
        sqlite3_bind_int(insert, 3, static_cast<int>((rgb >> 8) & 0xff));
        sqlite3_bind_int(insert, 4, static_cast<int>((rgb >> 16) & 0xff));
        if (!sql_ok(db, sqlite3_step(insert), "insert colour")) return false;
        sqlite3_reset(insert);
        ++n;
    }
    sqlite3_finalize(photos);
    sqlite3_finalize(insert);
    if (!sql_ok(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit")) return false;
    std::printf("%zu colour rows written in %.1f s\n", n, ms(Clock::now() - start) / 1000.0);
    return true;
}

// Brings a library written by an earlier run to the current schema (a one-time upgrade, not part
// of the cold open) and drops the statistics an earlier generator left behind.
bool prepare_library(const fs::path& data) {
    const auto start = Clock::now();
    auto opened = qm::db::LibraryDatabase::open(data / "photo_db.sqlite");
    if (!opened) {
        std::fprintf(stderr, "library_scale: database: %s\n", opened.error().message.c_str());
        return false;
    }
    std::printf("library opened, schema brought up to date, in %.0f ms\n", ms(Clock::now() - start));
    // The statements on the connection, released before the place names take it.
    const bool written = [&] {
        auto conn = (*opened)->lock_connection();
        if (!conn) return false;
        if (!write_colour_rows(conn->get())) return false;
        if (!sql_ok(conn->get(), sqlite3_exec(conn->get(), "DROP TABLE IF EXISTS sqlite_stat1; DROP TABLE IF EXISTS sqlite_stat4;",
                                              nullptr, nullptr, nullptr),
                    "drop statistics"))
            return false;
        // One tag on one photo in twenty, and a few tagged paths whose photos are gone (written once).
        sqlite3_stmt* tagged = nullptr;
        if (!sql_ok(conn->get(), sqlite3_prepare_v2(conn->get(), "SELECT 1 FROM tags WHERE name = 'beach' LIMIT 1", -1, &tagged, nullptr),
                    "tag check"))
            return false;
        const bool has_tag = sqlite3_step(tagged) == SQLITE_ROW;
        sqlite3_finalize(tagged);
        if (!has_tag &&
            !sql_ok(conn->get(),
                    sqlite3_exec(conn->get(),
                                 "BEGIN; INSERT INTO tags (name, path, source) SELECT 'beach', path, 'auto' FROM photos WHERE id % 20 = 0;"
                                 "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 20) "
                                 "INSERT INTO tags (name, path) SELECT 'beach', '/library/gone/IMG_' || v || '.jpg' FROM n;"
                                 "COMMIT;",
                                 nullptr, nullptr, nullptr),
                    "tags"))
            return false;
        return true;
    }();
    if (!written) return false;
    // Place names as the application's first open recomputes them from the GPS texts (once: a
    // marker is kept), so that a run and the browser benchmark open a library opened before.
    if (auto upgraded = qm::service::upgrade_place_names(opened->get()); !upgraded) {
        std::fprintf(stderr, "library_scale: place names: %s\n", upgraded.error().message.c_str());
        return false;
    }
    std::printf("library prepared (schema brought up to date, colours, tags, place names) in %.0f ms\n",
                ms(Clock::now() - start));
    return true;
}

bool write_vectors(const fs::path& data, std::size_t rows) {
    auto file = qm::db::FileHandle::open(data / "vec.f16", O_RDWR | O_CREAT | O_TRUNC);
    if (!file) return false;
    std::atomic<bool> ok{true};
    constexpr std::size_t chunk = 1024;
    qm::core::parallel_arena().execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, (rows + chunk - 1) / chunk), [&](const auto& range) {
            std::vector<float> values(chunk * kDim);
            std::vector<std::uint8_t> bytes(chunk * kDim * 2);
            for (std::size_t c = range.begin(); c != range.end(); ++c) {
                const std::size_t first = c * chunk, n = std::min(chunk, rows - first);
                for (std::size_t r = 0; r < n; ++r) library_vector(first + r, values.data() + r * kDim);
                qm::db::encode_f16(values.data(), bytes.data(), n * kDim);
                if (!file->write_at(bytes.data(), n * kDim * 2, first * kDim * 2)) ok = false;
            }
        });
    });
    return ok.load() && file->sync();
}

// The query vectors computed beforehand, as the searches' embedding provider: every keyword is a
// text of its own, so no reply cache answers. A short keyword is embedded as a batch of prompts,
// answered in one call as a model would; the texts planned with plan() are looked up, so a timed
// line measures the search, not the making of its planned vectors (any other text is computed).
class PlannedQueries final : public bench::PlannedQueries {
public:
    qm::Result<qm::ml::Embedding> embed_text(std::string_view text) const override {
        if (const auto it = planned_.find(text); it != planned_.end()) return it->second;
        return vector_of(text);
    }
    qm::Result<std::vector<qm::ml::Embedding>> embed_texts(std::span<const std::string> texts) const override {
        std::vector<qm::ml::Embedding> out;
        out.reserve(texts.size());
        for (const auto& text : texts) out.push_back(*embed_text(text));
        return out;
    }
    // Plans the vectors of every prompt the search of `keyword` embeds. Before any search runs.
    void plan(const std::string& keyword) {
        for (const auto& prompt : qm::service::query_prompts(keyword)) planned_.emplace(prompt, vector_of(prompt));
    }

    static std::string keyword(int i) { return fmt::format("照片 {}", i); }
    static std::vector<float> vector_of(std::string_view keyword) {
        return library_vector(2'000'003 + std::hash<std::string_view>{}(keyword) % 1'000'000);
    }

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, qm::ml::Embedding, TextHash, std::equal_to<>> planned_;
};

// One statement text of each shape run on the connection while tracing is on, parameters bound
// (the shape: the text with its quoted literals cut out).
std::map<std::string, std::string> g_statements;
int trace_statement(unsigned, void*, void* stmt, void*) {
    if (char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt))) {
        const std::string text = sql;
        sqlite3_free(sql);
        std::string shape;
        bool quoted = false;
        for (char c : text) {
            if (c == '\'') quoted = !quoted;
            else if (!quoted) shape += c;
        }
        g_statements.emplace(std::move(shape), text);
    }
    return 0;
}

// Binds a statement's values in order, as the read-only query helper does.
void bind_values(sqlite3_stmt* stmt, std::span<const qm::core::SqlValue> values) {
    int index = 1;
    for (const auto& value : values) {
        if (const auto* i = std::get_if<std::int64_t>(&value)) sqlite3_bind_int64(stmt, index, *i);
        else if (const auto* d = std::get_if<double>(&value)) sqlite3_bind_double(stmt, index, *d);
        else if (const auto* t = std::get_if<std::string>(&value))
            sqlite3_bind_text(stmt, index, t->data(), static_cast<int>(t->size()), SQLITE_STATIC);
        else if (const auto* b = std::get_if<std::vector<std::uint8_t>>(&value))
            sqlite3_bind_blob(stmt, index, b->data(), static_cast<int>(b->size()), SQLITE_STATIC);
        else sqlite3_bind_null(stmt, index);
        ++index;
    }
}

// Steps a bare statement to its end; the count of rows keeps the work from being dropped.
std::size_t run_bare(qm::db::LibraryDatabase& db, const std::string& sql) {
    auto conn = db.lock_connection();
    if (!conn) std::exit(1);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn->get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "library_scale: %s: %s\n", sql.c_str(), sqlite3_errmsg(conn->get()));
        std::exit(1);
    }
    std::size_t n = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) (void)sqlite3_column_text(stmt, c);
        ++n;
    }
    sqlite3_finalize(stmt);
    return n;
}

// Steps a statement of the listing columns to its end, each read as its type (texts, then width,
// height and rating), the paths kept when asked.
void read_listing_columns(sqlite3_stmt* stmt, std::vector<std::string>* paths = nullptr) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int c = 0; c < 10; ++c) {
            sqlite3_value* v = sqlite3_column_value(stmt, c);
            if (c >= 7) {
                (void)sqlite3_value_int64(v);
                continue;
            }
            const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
            const auto bytes = static_cast<std::size_t>(sqlite3_value_bytes(v));
            if (c == 0 && paths != nullptr) paths->emplace_back(text, bytes);
        }
    }
}

struct Line {
    std::string name, ours_what, base_what;
    Clock::duration ours50, ours95, base50, base95;
};

std::string g_only;  // --only: the one line timed (empty: every line)

// Every round's call arguments (and the warm-up's), built before the clock starts, as the
// baselines' query vectors are: what a caller builds is not the command's work.
template <class Make>
std::vector<nlohmann::json> round_args(int rounds, Make&& make) {
    std::vector<nlohmann::json> args;
    for (int i = 0; i < rounds + 2; ++i) args.push_back(make(i));
    return args;
}

// `prepare(i)` runs before round i's clock starts (see FreshArgs).
template <class Prepare, class Ours, class Base>
Line measure_prepared(std::string name, std::string ours_what, std::string base_what, int rounds, Prepare&& prepare,
                      Ours&& ours, Base&& base) {
    if (!g_only.empty() && name != g_only) return {};
    const bench::RoundTimes t = bench::alternate_rounds(rounds, 2, prepare, ours, base);
    const auto& o = t.ours;
    const auto& b = t.base;
    return {std::move(name), std::move(ours_what), std::move(base_what), percentile(o, 0.5), percentile(o, 0.95),
            percentile(b, 0.5), percentile(b, 0.95)};
}

template <class Ours, class Base>
Line measure(std::string name, std::string ours_what, std::string base_what, int rounds, Ours&& ours, Base&& base) {
    return measure_prepared(std::move(name), std::move(ours_what), std::move(base_what), rounds, [](int) {},
                            std::forward<Ours>(ours), std::forward<Base>(base));
}

// A round's call arguments made just before its clock starts, as a request reaches the command
// right after the server parsed its body: built all before the first round, each tree would come
// to its call out of the cache, hundreds of rounds later, and the command would pay misses on
// reading it and on freeing it that no caller's request costs (1.2 us of a composite search).
struct FreshArgs {
    std::function<nlohmann::json(int)> make;
    nlohmann::json current;
    void prepare(int i) { current = make(i); }
    nlohmann::json take() { return std::move(current); }
};

}  // namespace

int main(int argc, char** argv) {
    qm::core::prepare_process_environment();  // before any thread
    std::size_t rows = 1'000'000;
    bool prepare_only = false;
    for (int a = 1; a < argc; ++a) {
        if (std::string_view(argv[a]) == "--only" && a + 1 < argc) g_only = argv[++a];
        else if (std::string_view(argv[a]) == "--prepare") prepare_only = true;
        else rows = std::stoul(argv[a]);
    }
    const fs::path build = QM_BENCH_BINARY_DIR;
    const fs::path data = build / "bench-data" / ("library_scale-" + std::to_string(rows));
    setenv("XDG_DATA_HOME", (build / "bench-data").c_str(), 1);
    if (!std::getenv("ORT_DYLIB_PATH"))
        setenv("ORT_DYLIB_PATH", (build / "resources" / "onnxruntime" / "libonnxruntime.so").c_str(), 1);
    qm::core::clip_child_process().store(true);  // no engine child: the queries are planned

    if (!fs::exists(data / kComplete)) {
        std::error_code ec;
        fs::remove_all(data, ec);
        fs::create_directories(data);
        const auto start = Clock::now();
        if (!write_photo_rows(data, rows) || !write_vectors(data, rows)) return 1;
        std::ofstream(data / kComplete) << rows << "\n";
        std::printf("library of %zu photo rows and vectors written in %.1f s\n", rows, ms(Clock::now() - start) / 1000.0);
    }

    if (!prepare_library(data)) return 1;
    if (prepare_only) return 0;

    // The searches embed through planned vectors, but answer by vector only while a model is up:
    // the ViT-B/16-shaped model's text tower is, and embeds the queries of search_embedded.
    const fs::path models = build / "fixtures" / "clip-vit-b16";
    if (auto loaded = qm::ml::load_in_process_text_first(models); !loaded) {
        std::fprintf(stderr, "library_scale: text encoder (build the qm_fixtures target): %s\n", loaded.error().message.c_str());
        return 1;
    }

    // The open as the application does it, up to the first answered search.
    const auto open_start = Clock::now();
    if (auto opened = qm::db::init_read_db(data / "photo_db.sqlite"); !opened) {
        std::fprintf(stderr, "library_scale: database: %s\n", opened.error().message.c_str());
        return 1;
    }
    qm::db::LibraryDatabase& db = *qm::db::read_db();
    const auto db_opened = Clock::now();
    auto store = qm::db::open_shared_vector_store(db, data);
    if (!store) {
        std::fprintf(stderr, "library_scale: vectors: %s\n", store.error().message.c_str());
        return 1;
    }
    const auto vectors_opened = Clock::now();
    auto runtime = qm::core::start_process_runtime();
    if (!runtime) return 1;
    qm::core::Runtime* rt = *runtime;
    qm::app::Dispatcher dispatcher(nullptr, bench::runtime_executors(rt));
    // The listings answer in a tenth of a millisecond: their p95 is read off many rounds.
    constexpr int kQuickRounds = 400;
    // The composite lines' p95 off 400 rounds (some 40 ms a side) moved with any stall of the
    // machine in that window; off 4,000 it holds.
    constexpr int kCompositeRounds = 4'000;
    constexpr int kSearchRounds = 100;  // a scan of the million vectors each
    // The composite line's rounds take turns among fewer texts than the query cache holds, as a
    // cache that fills is emptied whole; the line against its fixed work takes a new text a round.
    constexpr int kCachedTexts = 400;
    static_assert(kCachedTexts < static_cast<int>(qm::service::kQueryCacheLimit));
    PlannedQueries planned;
    for (int i = 0; i < kCachedTexts; ++i) planned.plan(PlannedQueries::keyword(20'000 + i));
    for (int i = 0; i < kCompositeRounds + 2; ++i) {
        planned.plan(PlannedQueries::keyword(40'000 + i));
        planned.plan(PlannedQueries::keyword(50'000 + i));
    }
    qm::app::register_search_commands(dispatcher, planned);
    qm::app::register_listing_commands(dispatcher);
    qm::app::register_browse_commands(dispatcher, planned);
    auto first = dispatcher.call("search", {{"keyword", PlannedQueries::keyword(-1)}, {"topK", 100}, {"pageSize", 100}});
    if (!first) {
        std::fprintf(stderr, "library_scale: first search: %s\n", first.error().message.c_str());
        return 1;
    }
    const auto answered = Clock::now();
    const auto snapshot = (*store)->current_snapshot();
    if (snapshot->live_rows() != rows) {
        std::fprintf(stderr, "library_scale: %zu live vectors, expected %zu\n", snapshot->live_rows(), rows);
        return 1;
    }
    std::printf("library_scale: %zu photos, %zu vectors of %zu values (snapshot %.0f MB)\n", rows, snapshot->rows(),
                kDim, static_cast<double>(snapshot->rows() * kDim * 2) / 1e6);
    std::printf("open to first answered search: %.0f ms (database %.0f ms, vectors %.0f ms, runtime and first search %.0f ms)\n",
                ms(answered - open_start), ms(db_opened - open_start), ms(vectors_opened - db_opened),
                ms(answered - vectors_opened));

    {
        auto conn = db.lock_connection();
        if (conn) sqlite3_trace_v2(conn->get(), SQLITE_TRACE_STMT, trace_statement, nullptr);
    }
    auto fail_on = [](const auto& result, const char* what) {
        if (!result) {
            std::fprintf(stderr, "library_scale: %s: %s\n", what, result.error().message.c_str());
            std::exit(1);
        }
    };
    auto& pool = qm::core::parallel_arena();
    std::vector<Line> lines;

    // The baseline is the bare work a search cannot answer without: the scan, then the statement
    // that reads its hits' listing columns (the text the library runs, prepared once as the
    // connection's statement cache keeps it), every column read as its type.
    sqlite3_stmt* lookup_stmt = nullptr;
    {
        auto conn = db.lock_connection();
        if (!conn || !sql_ok(conn->get(), sqlite3_prepare_v2(conn->get(), qm::db::listing_lookup_statement(100).c_str(),
                                                             -1, &lookup_stmt, nullptr),
                             "lookup statement"))
            return 1;
    }
    const auto search_bare = [&](int i) {
        const auto hits = snapshot->top_k(PlannedQueries::vector_of(PlannedQueries::keyword(10'000 + i)), 100, &pool);
        auto conn = db.lock_connection();
        if (!conn) std::exit(1);
        int slot = 1;
        for (const auto& hit : hits) {
            const std::string* path = snapshot->path_of_row(hit.row);
            sqlite3_bind_text(lookup_stmt, slot++, path->data(), static_cast<int>(path->size()), SQLITE_STATIC);
        }
        read_listing_columns(lookup_stmt);
        sqlite3_reset(lookup_stmt);
        sqlite3_clear_bindings(lookup_stmt);
    };
    lines.push_back(measure(
        "search", "dispatcher search topK 100", "top_k 100 + its rows' statement", kSearchRounds,
        [&, args = round_args(kSearchRounds, [](int i) -> nlohmann::json {
                return {{"keyword", PlannedQueries::keyword(i)}, {"topK", 100}, {"pageSize", 100}};
            })](int i) mutable { fail_on(dispatcher.call("search", std::move(args[i])), "search"); },
        search_bare));

    // The same search with its query embedded by the engine in this process (the text tower, a
    // short keyword: four prompts in one batch), against a bare session on the same file with the
    // engine's options running those prompts tokenized beforehand, then the line above's bare work.
    {
        constexpr int kEmbeddedRounds = 30;
        qm::app::Dispatcher embedded(nullptr, bench::runtime_executors(rt));
        qm::app::register_search_commands(embedded, qm::ml::in_process_clip());
        const auto short_keyword = [](int i) { return fmt::format("日落 {}", i); };
        if (qm::service::query_prompts(short_keyword(599'999)).size() != 4) return 1;  // a short keyword, four prompts
        std::vector<bench::TokenizedPrompts> tokens;
        for (int i = 0; i < kEmbeddedRounds + 2; ++i)
            tokens.push_back(bench::tokenize_prompts(models, qm::service::query_prompts(short_keyword(500'000 + i))));
        bench::BareTextSession bare(models);
        volatile float sink = 0;
        lines.push_back(measure(
            "search_embedded", "dispatcher search, query embedded", "bare text session + the search baseline",
            kEmbeddedRounds,
            [&](int i) {
                fail_on(embedded.call("search", {{"keyword", short_keyword(i)}, {"topK", 100}, {"pageSize", 100}}), "search");
            },
            [&](int i) {
                sink = bare.run(tokens[static_cast<std::size_t>(i)]);
                search_bare(i);
            }));
    }
    {
        auto conn = db.lock_connection();  // a statement is finalized under the guard it ran under
        sqlite3_finalize(lookup_stmt);
    }

    const std::string listing_columns(qm::db::kListingColumns);
    lines.push_back(measure(
        "recent_photos", "dispatcher get_recent_photos 100", "ORDER BY datetime DESC LIMIT 100", kQuickRounds,
        [&, args = round_args(kQuickRounds, [](int) -> nlohmann::json { return {{"limit", 100}, {"pageSize", 100}}; })](
            int i) mutable { fail_on(dispatcher.call("get_recent_photos", std::move(args[i])), "get_recent_photos"); },
        [&](int) { (void)run_bare(db, "SELECT " + listing_columns + " FROM photos ORDER BY datetime DESC LIMIT 100 OFFSET 0"); }));

    // A quarter of a year and one camera of 200: some sixty candidates, scored among themselves.
    const std::string camera = camera_name(17);
    qm::SmartAlbumRule rule;
    rule.conditions = {qm::DateRangeCondition{"2014-01-01", "2014-03-31"}, qm::CameraCondition{camera}};
    nlohmann::json filters = nlohmann::json::array(
        {{{"type", "date_range"}, {"start", "2014-01-01"}, {"end", "2014-03-31"}}, {{"type", "camera"}, {"model", camera}}});
    std::vector<std::vector<float>> composite_base_queries;
    for (int i = 0; i < kCompositeRounds + 2; ++i)
        composite_base_queries.push_back(PlannedQueries::vector_of(PlannedQueries::keyword(30'000 + i)));
    // The baseline is the bare work the command cannot do without: its own candidate statement
    // (the text candidate_statement builds for the command, so the two cannot drift), prepared
    // once as the connection's statement cache keeps the command's, bound and stepped with every
    // listing column read as its type (the answer shows them), then the scan among the
    // candidates' rows. A statement of paths alone would read less than the command must.
    const qm::service::CandidateStatement candidate_sql = qm::service::candidate_statement(rule);
    sqlite3_stmt* candidate_stmt = nullptr;
    {
        auto conn = db.lock_connection();
        if (!conn || !sql_ok(conn->get(), sqlite3_prepare_v2(conn->get(), candidate_sql.sql.text().c_str(), -1,
                                                             &candidate_stmt, nullptr),
                             "candidate statement"))
            return 1;
    }
    const auto composite_bare = [&](int i) {
        std::vector<std::string> paths;
        {
            auto conn = db.lock_connection();
            if (!conn) std::exit(1);
            bind_values(candidate_stmt, candidate_sql.values);
            read_listing_columns(candidate_stmt, &paths);
            sqlite3_reset(candidate_stmt);
        }
        const auto candidate_rows = snapshot->rows_for_candidate_paths(paths);
        (void)snapshot->top_k_among_rows(composite_base_queries[static_cast<std::size_t>(i)], candidate_rows, 100);
    };
    // The query texts were embedded before the clock starts, as the baseline's vectors were made:
    // the filters are added to a text the search box has just searched (the query cache holds its
    // vector), and the line times the command's own work. The embedding of a new text is the
    // fixed work the next line adds, and search_embedded's.
    if (g_only.empty() || g_only == "composite_search") {
        qm::service::clear_query_cache();
        for (int i = 0; i < kCachedTexts; ++i)
            fail_on(qm::service::embed_query(planned, PlannedQueries::keyword(20'000 + i)), "embed_query");
    }
    // Round i's arguments: the text of its turn among `texts` texts from `first`.
    const auto composite_args = [&](int first, int texts) {
        return [&filters, first, texts](int i) -> nlohmann::json {
            return {{"query", {{"semantic", PlannedQueries::keyword(first + i % texts)}, {"filters", filters}}},
                    {"topK", 100},
                    {"pageSize", 100}};
        };
    };
    FreshArgs composite_call{composite_args(20'000, kCachedTexts), {}};
    lines.push_back(measure_prepared(
        "composite_search", "dispatcher composite_search", "candidate SQL, columns read + scan", kCompositeRounds,
        [&](int i) { composite_call.prepare(i); },
        [&](int) { fail_on(dispatcher.call("composite_search", composite_call.take()), "composite_search"); },
        composite_bare));

    // The work every composite search does whatever it finds, as a command of its own on the same
    // dispatcher road: the arguments read, the query vector from the query cache, the three info
    // lines the command logs (the query's own from the embedding road), an empty page answered.
    // Each round a new text on both sides, so both make and cache its vector. The baseline is that
    // call and then the bare work of the line above: against it the line tracks the search itself.
    // Outside the command table, so answered on the caller's thread as composite_search is.
    dispatcher.add_extra("composite_fixed_work", qm::app::Answer::at_once, [&planned](const qm::app::CallContext& call) -> qm::app::IpcResult {
        auto raw = call.json_arg("query");
        if (!raw) return std::unexpected(raw.error());
        auto query = qm::composite_query_from_value(raw->get());
        if (!query) return std::unexpected(query.error());
        auto top_k = call.arg<std::uint64_t>("topK");
        auto offset = call.arg<std::optional<std::uint64_t>>("offset");
        auto page_size = call.arg<std::optional<std::uint64_t>>("pageSize");
        if (!top_k || !offset || !page_size) return qm::fail_text("paging");
        constexpr std::string_view kLog = "quillmere_lib::service::composite_search";
        qm::log::info(kLog, "[CompositeSearch] 候选集大小: {}, 策略: {}", 60, "path-filter");
        auto vector = qm::service::query_vector(planned, *query->semantic);
        if (!vector) return std::unexpected(vector.error());
        qm::log::info(kLog, "[CompositeSearch] semantic=Some(\"{}\"), filters={}, results={}, elapsed={}",
                      *query->semantic, query->filters.size(), 0, "0.1ms");
        return qm::app::answer(qm::Result<qm::service::SharedPage>(qm::service::SharedPage{}));
    });
    FreshArgs searched{composite_args(50'000, kCompositeRounds + 2), {}},
        fixed_work{composite_args(40'000, kCompositeRounds + 2), {}};
    lines.push_back(measure_prepared(
        "composite_search_vs_dispatch", "dispatcher composite_search", "call of its fixed work + the bare work",
        kCompositeRounds,
        [&](int i) {
            searched.prepare(i);
            fixed_work.prepare(i);
        },
        [&](int) { fail_on(dispatcher.call("composite_search", searched.take()), "composite_search"); },
        [&](int i) {
            fail_on(dispatcher.call("composite_fixed_work", fixed_work.take()), "composite_fixed_work");
            composite_bare(i);
        }));
    {
        auto conn = db.lock_connection();  // a statement is finalized under the guard it ran under
        sqlite3_finalize(candidate_stmt);
    }

    // The least SQL a listing of many matches answers its first page with: the matches' ordered
    // ids (and so their count) off an index, then one page's listing columns by id, each read as
    // its type. Both statements prepared once, as the connection's statement cache keeps them.
    sqlite3_stmt* page_stmt = nullptr;
    {
        std::string slots;
        for (int k = 1; k <= 100; ++k) slots += (k == 1 ? "?" : ",?") + std::to_string(k);
        auto conn = db.lock_connection();
        if (!conn || !sql_ok(conn->get(), sqlite3_prepare_v2(conn->get(), ("SELECT " + listing_columns +
                                                                           " FROM photos WHERE id IN (" + slots + ")").c_str(),
                                                             -1, &page_stmt, nullptr),
                             "page statement"))
            return 1;
    }
    auto least_listing = [&](sqlite3_stmt* ids_stmt) {
        auto conn = db.lock_connection();
        if (!conn) std::exit(1);
        std::vector<std::int64_t> ids;
        while (sqlite3_step(ids_stmt) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(ids_stmt, 0));
        sqlite3_reset(ids_stmt);
        for (std::size_t k = 0; k < std::min<std::size_t>(100, ids.size()); ++k)
            sqlite3_bind_int64(page_stmt, static_cast<int>(k + 1), ids[k]);
        read_listing_columns(page_stmt);
        sqlite3_reset(page_stmt);
        sqlite3_clear_bindings(page_stmt);
        return ids.size();
    };
    auto prepare = [&](const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        auto conn = db.lock_connection();
        if (!conn || !sql_ok(conn->get(), sqlite3_prepare_v2(conn->get(), sql.c_str(), -1, &stmt, nullptr), sql.c_str()))
            std::exit(1);
        return stmt;
    };

    // A listing of filters alone through the command against its own ordered-ids statement
    // (match_ids_statement, so the two cannot drift) prepared once, then the page's columns: every
    // match counted and ordered newest first, its first page answered.
    const auto listing_line = [&](const char* name, const char* ours, const qm::SmartAlbumRule& rule,
                                  const nlohmann::json& filters, int rounds) {
        const qm::service::CandidateStatement ids_sql = qm::service::match_ids_statement(rule);
        sqlite3_stmt* ids_stmt = prepare(ids_sql.sql.text());
        lines.push_back(measure(
            name, ours, "ordered ids + one page's columns", rounds,
            [&, args = round_args(rounds, [&](int) -> nlohmann::json {
                    return {{"query", {{"semantic", nullptr}, {"filters", filters}}}, {"topK", 10000}, {"pageSize", 100}};
                })](int i) mutable { fail_on(dispatcher.call("composite_search", std::move(args[i])), "composite_search"); },
            [&](int) {
                {
                    auto conn = db.lock_connection();
                    bind_values(ids_stmt, ids_sql.values);
                }
                (void)least_listing(ids_stmt);
            }));
        auto conn = db.lock_connection();  // a statement is finalized under the guard it ran under
        sqlite3_finalize(ids_stmt);
    };

    // Filters alone over two years of the library (some hundred thousand photos). A p95 of 40
    // rounds was their second slowest: one hiccup of the machine moved it.
    {
        qm::SmartAlbumRule wide;
        wide.conditions = {qm::DateRangeCondition{"2012-01-01", "2013-12-31"}};
        listing_line("composite_listing", "dispatcher composite_search, filters alone", wide,
                     nlohmann::json::array({{{"type", "date_range"}, {"start", "2012-01-01"}, {"end", "2013-12-31"}}}),
                     200);
    }

    // The sidebar's Red swatch alone (231,76,60 within 100: about one photo in seven of a library
    // whose colours are uniform over the RGB cube). The baseline's ordered ids are the colour
    // rows' own off the colour index, sorted by SQLite; the command sorts the same rows itself.
    // The goal is the absolute p95 below. About a tenth of a second a round.
    {
        qm::SmartAlbumRule red;
        red.conditions = {qm::ColorCondition{231, 76, 60, 100}};
        listing_line("colour_filter", "dispatcher composite_search, Red swatch", red,
                     nlohmann::json::array({{{"type", "color"}, {"r", 231}, {"g", 76}, {"b", 60}, {"tolerance", 100}}}),
                     60);
    }

    // The sidebar's place filter, its commonest place (one photo in four hundred; nine photos in
    // ten have no place): part of a name, which no index of the photos narrows.
    {
        qm::SmartAlbumRule place;
        place.conditions = {qm::LocationCondition{"Vietnam"}};
        listing_line("place_filter", "dispatcher composite_search, place Vietnam", place,
                     nlohmann::json::array({{{"type", "location"}, {"keyword", "Vietnam"}}}), 60);
    }

    // A month's photos as the sidebar asks for them (the default 500, pages of 100).
    {
        sqlite3_stmt* ids_stmt = prepare(
            "SELECT id FROM photos WHERE datetime >= '2014-03' AND datetime < '2014-04' ORDER BY datetime DESC "
            "LIMIT 500 OFFSET 0");
        lines.push_back(measure(
            "photos_by_date_500", "dispatcher search_by_date 2014-03", "500 ordered ids + one page's columns",
            kQuickRounds,
            [&, args = round_args(kQuickRounds, [](int) -> nlohmann::json {
                    return {{"year", "2014"}, {"month", "03"}, {"pageSize", 100}};
                })](int i) mutable { fail_on(dispatcher.call("search_by_date", std::move(args[i])), "search_by_date"); },
            [&](int) { (void)least_listing(ids_stmt); }));
        auto conn = db.lock_connection();
        sqlite3_finalize(ids_stmt);
    }
    {
        auto conn = db.lock_connection();
        sqlite3_finalize(page_stmt);
    }

    // The photos of one tag (one in twenty of the library, some tagged paths without a photo row),
    // newest first. The least SQL answering the same first page: the tag's count off its index,
    // then the page's columns in the listing's order, the join and the order made by SQLite and
    // cut at 100.
    {
        sqlite3_stmt* count_stmt = prepare("SELECT count(*) FROM tags WHERE name = 'beach'");
        sqlite3_stmt* tag_page_stmt = prepare(
            "SELECT t.path, p.datetime, p.camera, p.lens, p.gps, p.location, p.location_district, p.width, p.height, "
            "p.rating FROM tags t LEFT JOIN photos p ON p.path = t.path WHERE t.name = 'beach' "
            "ORDER BY ifnull(p.datetime, '') = '', ifnull(p.datetime, '') DESC, t.path LIMIT 100");
        constexpr int kTagRounds = 100;
        lines.push_back(measure(
            "photos_by_tag", "dispatcher get_photos_by_tag 50,020", "count + the page's rows, ORDER BY LIMIT 100",
            kTagRounds,
            [&](int) { fail_on(dispatcher.call("get_photos_by_tag", {{"tag", "beach"}, {"pageSize", 100}}), "get_photos_by_tag"); },
            [&](int) {
                auto conn = db.lock_connection();
                if (!conn) std::exit(1);
                if (sqlite3_step(count_stmt) != SQLITE_ROW || sqlite3_column_int64(count_stmt, 0) == 0) std::exit(1);
                sqlite3_reset(count_stmt);
                read_listing_columns(tag_page_stmt);
                sqlite3_reset(tag_page_stmt);
            }));
        auto conn = db.lock_connection();
        sqlite3_finalize(count_stmt);
        sqlite3_finalize(tag_page_stmt);
    }

    // The date listings through their commands, against the statements they now run; the day
    // counts come from photo_day_counts, so the statements that grouped the whole photos table are
    // timed too (a few rounds: the gain the user sees when the sidebar opens).
    lines.push_back(measure(
        "timeline_counts", "dispatcher get_timeline", "day counts GROUP BY year, month", 40,
        [&](int) { fail_on(dispatcher.call("get_timeline"), "get_timeline"); },
        [&](int) { (void)run_bare(db, qm::db::kTimelineStatement); }));
    lines.push_back(measure(
        "photo_dates", "dispatcher get_photo_dates", "day counts of whole dates", 40,
        [&](int) { fail_on(dispatcher.call("get_photo_dates"), "get_photo_dates"); },
        [&](int) { (void)run_bare(db, qm::db::kPhotoDatesStatement); }));
    // The memories screen: the on-this-day and this-week cards of the earlier years (some
    // thousands of photos of the same days), against the two statements the cards need, prepared
    // once, bound at the same moment and stepped with every column read.
    {
        const auto now = std::chrono::system_clock::now();
        const qm::db::DatedStatement day_sql = qm::db::on_this_day_by_year_statement(now);
        const qm::db::DatedStatement week_sql = qm::db::this_week_by_year_statement(now);
        // Bound as SQLITE_STATIC: the values outlive the statements.
        const std::vector<qm::core::SqlValue> day_values{day_sql.first, day_sql.second};
        const std::vector<qm::core::SqlValue> week_values{week_sql.first, week_sql.second};
        sqlite3_stmt* day_stmt = prepare(std::string(day_sql.sql));
        sqlite3_stmt* week_stmt = prepare(std::string(week_sql.sql));
        {
            auto conn = db.lock_connection();
            bind_values(day_stmt, day_values);
            bind_values(week_stmt, week_values);
        }
        qm::app::register_places_commands(dispatcher);
        lines.push_back(measure(
            "memories", "dispatcher get_memories", "on-this-day + this-week statements", 40,
            [&](int) { fail_on(dispatcher.call("get_memories"), "get_memories"); },
            [&](int) {
                auto conn = db.lock_connection();
                if (!conn) std::exit(1);
                for (sqlite3_stmt* stmt : {day_stmt, week_stmt}) {
                    while (sqlite3_step(stmt) == SQLITE_ROW)
                        for (int c = 0; c < 3; ++c) (void)sqlite3_column_text(stmt, c);
                    sqlite3_reset(stmt);
                }
            }));
        auto conn = db.lock_connection();
        sqlite3_finalize(day_stmt);
        sqlite3_finalize(week_stmt);
    }
    lines.push_back(measure(
        "photos_by_date", "dispatcher search_by_date 2014-03, 100", "window ORDER BY datetime DESC LIMIT 100",
        kQuickRounds,
        [&, args = round_args(kQuickRounds, [](int) -> nlohmann::json {
                return {{"year", "2014"}, {"month", "03"}, {"limit", 100}, {"pageSize", 100}};
            })](int i) mutable { fail_on(dispatcher.call("search_by_date", std::move(args[i])), "search_by_date"); },
        [&](int) {
            (void)run_bare(db, "SELECT " + listing_columns +
                                   " FROM photos WHERE datetime >= '2014-03' AND datetime < '2014-04' ORDER BY datetime "
                                   "DESC LIMIT 100 OFFSET 0");
        }));
    std::erase_if(lines, [](const Line& l) { return l.name.empty(); });
    struct Before {
        const char* name;
        const char* sql;
        std::vector<Clock::duration> times;
    };
    Before before[] = {
        {"timeline_counts", "SELECT substr(datetime, 1, 4) AS y, substr(datetime, 6, 2) AS m, COUNT(*) AS c "
                            "FROM photos WHERE length(datetime) >= 7 GROUP BY y, m", {}},
        {"photo_dates", "SELECT substr(datetime, 1, 10) AS date, COUNT(*) AS count FROM photos "
                        "WHERE length(datetime) >= 10 GROUP BY date", {}},
    };
    {
        auto conn = db.lock_connection();
        if (conn) sqlite3_trace_v2(conn->get(), 0, nullptr, nullptr);
    }

    for (auto& b : before) {
        for (int i = 0; i < (g_only.empty() ? 5 : 0); ++i) {
            const auto start = Clock::now();
            (void)run_bare(db, b.sql);
            b.times.push_back(Clock::now() - start);
        }
    }

    std::printf("\n%-18s %-36s %9s %9s   %-40s %9s %9s\n", "name", "ours", "p50 ms", "p95 ms", "baseline", "p50 ms",
                "p95 ms");
    for (const auto& l : lines)
        std::printf("%-18s %-36s %9.3f %9.3f   %-40s %9.3f %9.3f\n", l.name.c_str(), l.ours_what.c_str(), ms(l.ours50),
                    ms(l.ours95), l.base_what.c_str(), ms(l.base50), ms(l.base95));

    std::printf("\nbefore the day counts, the bare statement grouping the photos table (5 rounds):\n");
    for (const auto& b : before)
        if (!b.times.empty())
            std::printf("%-18s p50 %9.2f ms   max %9.2f ms   %s\n", b.name, ms(percentile(b.times, 0.5)),
                        ms(percentile(b.times, 1.0)), b.sql);

    // The plan of every statement the commands ran, parameters bound (the queries of the plans are
    // not timed), and of the statements the day counts replaced.
    for (const auto& b : before) g_statements.emplace(b.sql, b.sql);
    std::printf("\nquery plans:\n");
    for (const auto& [shape, sql] : g_statements) {
        if (sql.rfind("SELECT", 0) != 0) continue;
        std::printf("%s\n", sql.size() > 300 ? (sql.substr(0, 300) + " ...").c_str() : sql.c_str());
        auto conn = db.lock_connection();
        if (!conn) continue;
        sqlite3_stmt* plan = nullptr;
        if (sqlite3_prepare_v2(conn->get(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &plan, nullptr) != SQLITE_OK) continue;
        while (sqlite3_step(plan) == SQLITE_ROW)
            std::printf("    %s\n", reinterpret_cast<const char*>(sqlite3_column_text(plan, 3)));
        sqlite3_finalize(plan);
    }

    std::printf("\nrows %zu; goal: every ratio (baseline p95 / ours p95) >= 0.8; search_embedded >= 0.9 and its p95 < 150 ms; "
                "colour_filter's p95 < 300 ms\n",
                rows);
    for (const auto& l : lines)
        std::printf("RATIO scale_%s %.3f\n", l.name.c_str(), ms(l.base95) / std::max(ms(l.ours95), 1e-6));
    std::fflush(stdout);
    std::_Exit(0);  // the process-wide runtime and stores are never torn down
}
