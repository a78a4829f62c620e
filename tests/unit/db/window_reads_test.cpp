// Which connection a read takes: the window's reads never wait behind the main connection (an
// indexing batch's write, a start-up pass), the passes over every row take the scanner, and no
// connection of a writable library maps the file.
#include <chrono>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "db/date_listings.hpp"
#include "db/favourite_rows.hpp"
#include "db/photo_listing.hpp"
#include "db/photo_lookup.hpp"
#include "db/photo_writes.hpp"
#include "db/row_maintenance.hpp"
#include "db/source_rows.hpp"
#include "db/sql/sql_query.hpp"
#include "db/tag_rows.hpp"
#include "unit/db/db_fixture.hpp"

namespace {

using qm::db::LibraryDatabase;

// The answer of `read`, or "waited" when it did not come within the time a held main connection
// would keep it (the caller holds that connection all along).
template <class Read>
std::string answered_while_main_is_held(Read read) {
    auto answer = std::async(std::launch::async, read);
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "waited";
    return answer.get();
}

std::string pragma(LibraryDatabase::Connection& conn, const char* sql) {
    auto stmt = qm::core::Statement::prepare(conn, sql);
    if (!stmt) return "error";
    auto row = stmt->step();
    if (!row || !*row) return "no row";
    return std::to_string(stmt->column_int(0).value_or(-1));
}

class WindowReadsTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        add_record(vector_photo("a", "/lib/a.jpg", std::vector<float>(qm::db::kEmbeddingDim, 0.5f)));
        exec("UPDATE photos SET datetime = '2020-05-01 10:00:00', file_size = 51200, camera = 'X100' "
             "WHERE path = '/lib/a.jpg'");
        exec("INSERT INTO favorites (path) VALUES ('/lib/a.jpg')");
    }
};

}  // namespace

// Each read answers (and answers right) while another holder keeps the main connection: before,
// each one waited there, and the first page of a large library waited seconds behind the start-up's
// passes and indexing batches.
TEST_F(WindowReadsTest, TheWindowsReadsAndThePassesOverEveryRowDoNotWaitForTheMainConnection) {
    using namespace qm::db;
    LibraryDatabase& d = *db;
    const std::vector<std::pair<std::string, std::function<std::string()>>> reads = {
        {"timeline", [&] { auto r = get_timeline_counts(d); return r ? r->dump() : "error"; }},
        {"calendar", [&] { auto r = get_photo_dates_text(d); return r ? std::to_string(r->days) : "error"; }},
        {"a year's ids", [&] {
             auto r = get_photo_ids_by_date(d, "2020", std::nullopt, std::nullopt, 10, 0, 10, [](auto, const auto&) {});
             return r ? std::to_string(r->size()) : "error";
         }},
        {"a filter's ids", [&] {
             auto r = query_ids_by_sql(d, SqlCondition("SELECT id FROM photos WHERE camera = ?"), std::vector<qm::core::SqlValue>{std::string("X100")});
             return r ? std::to_string(r->size()) : "error";
         }},
        {"a smart album's count", [&] {
             auto r = count_by_sql(d, SqlCondition("SELECT COUNT(*) FROM photos WHERE camera = 'X100'"), {});
             return r ? std::to_string(*r) : "error";
         }},
        {"file size", [&] { auto r = get_file_size(d, "/lib/a.jpg"); return r && *r ? std::to_string(**r) : "error"; }},
        {"display size", [&] { auto r = get_display_size_info(d, "/lib/a.jpg"); return r && *r ? std::to_string((*r)->width) : "error"; }},
        {"favourites", [&] { auto r = get_favorites(d); return r ? std::to_string(r->size()) : "error"; }},
        {"tags", [&] { auto r = get_tag_rows(d); return r ? std::to_string(r->size()) : "error"; }},
        {"source statuses", [&] { auto r = list_source_statuses(d); return r ? std::to_string(r->size()) : "error"; }},
        {"vector rows (store open)", [&] { auto r = load_vec_rows(d); return r ? std::to_string(r->size()) : "error"; }},
        {"reconcile's mtimes", [&] { auto r = get_path_mtime_map(d); return r ? std::to_string(r->size()) : "error"; }},
        {"image ids", [&] { auto r = get_all_image_ids(d); return r ? std::to_string(r->size()) : "error"; }},
        {"place upgrade's gps", [&] { auto r = get_effective_gps(d); return r ? std::to_string(r->size()) : "error"; }},
        {"dated paths", [&] { auto r = get_dated_paths(d); return r ? std::to_string(r->size()) : "error"; }},
        {"newest first", [&] { auto r = get_paths_newest_first(d); return r ? std::to_string(r->size()) : "error"; }},
        {"duplicate rows (none)", [&] { auto r = facade.dedup_image_records(); return r ? std::to_string(*r) : "error"; }},
    };
    const std::vector<std::string> expected = {
        R"({"2020":{"05":1}})", "1", "1", "1", "1", "51200", "640", "1", "0", "0", "1", "1", "1", "0", "1", "1", "0"};
    ASSERT_EQ(reads.size(), expected.size());
    ASSERT_TRUE(db->has_reader());
    auto held = db->lock_connection();
    ASSERT_TRUE(held);
    for (std::size_t i = 0; i < reads.size(); ++i)
        EXPECT_EQ(answered_while_main_is_held(reads[i].second), expected[i]) << reads[i].first;
}

// A mapping of the file keeps every page read through it resident, once for each connection that
// maps it: a writable library's connections read through their page caches instead.
TEST_F(DbTest, NoConnectionOfAWritableLibraryMapsTheFile) {
    ASSERT_TRUE(db->has_reader());
    const std::vector<std::pair<std::string, std::function<qm::Result<LibraryDatabase::Connection>()>>> connections = {
        {"main", [&] { return db->lock_connection(); }},
        {"reader", [&] { return db->lock_reader(); }},
        {"scanner", [&] { return db->lock_scanner(); }},
    };
    for (const auto& [name, lock] : connections) {
        auto conn = lock();
        ASSERT_TRUE(conn) << name;
        EXPECT_EQ(pragma(*conn, "PRAGMA mmap_size"), "0") << name;
        EXPECT_EQ(pragma(*conn, "PRAGMA cache_size"), name == "scanner" ? "-8192" : "-65536") << name;
    }
}
