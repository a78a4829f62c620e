/*
 * Tests the photo listings (recent, by tag, by path, on this day), the counters and engine info,
 * and the removal of duplicate index rows. The paged listings publish into one page cache and
 * answer with a search id, through which the later pages are fetched. Expected orders and totals
 * are worked out from the rows the fixture seeds, so changing a seeded row shifts expectations in
 * several tests.
 */
#include <gtest/gtest.h>

#include "common/config_temp_dir.hpp"
#include "common/result_paths.hpp"

#include "platform/local_time.hpp"
#include "records/json_codec.hpp"
#include "service/library/result_files.hpp"
#include "service/search/search_counters.hpp"
#include "service/search/search_listings.hpp"
#include "unit/db/db_fixture.hpp"

using namespace qm;
using namespace qm::service;

namespace {

using qm_test::paths;

}  // namespace

// The seed is picked for its edges: /a.jpg and /d.jpg share a capture time, /b.jpg has an empty
// camera, /c.jpg an empty time, /gone.jpg is tagged but has no photo row, and the tag T differs
// from t only in case.
class ListingsTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        exec(R"(
            INSERT INTO photos (image_id, path, datetime, camera, width, height, rating) VALUES
                ('1', '/a.jpg', '2024-05-01 10:00:00', 'Cam', 100, 50, 3),
                ('2', '/b.jpg', '2023-01-01 00:00:00', '', 10, 10, 5),
                ('3', '/c.jpg', '', 'Cam', 4000, 3000, 0),
                ('4', '/d.jpg', '2024-05-01 10:00:00', 'Cam', 20, 20, 1);
            INSERT INTO tags (name, path) VALUES ('t', '/c.jpg'), ('t', '/d.jpg'), ('t', '/b.jpg'), ('t', '/a.jpg'),
                                                 ('t', '/gone.jpg'), ('T', '/b.jpg');
        )");
    }
    SearchPageCache pages;
};

TEST_F(ListingsTest, RecentPhotosSortPageAndPublish) {
    struct Case { std::optional<SortField> sort; std::optional<SortDir> dir; std::vector<std::string> want; const char* why; };
    // By width times height the photos measure 100 (/b), 400 (/d), 5000 (/a) and 12,000,000 (/c),
    // an order that neither path nor date would give by accident.
    const Case cases[] = {
        {SortField::dimensions, SortDir::asc, {"/b.jpg", "/d.jpg", "/a.jpg", "/c.jpg"}, "smallest first"},
        {SortField::rating, SortDir::desc, {"/b.jpg", "/a.jpg", "/d.jpg", "/c.jpg"}, "best rated first"},
        {SortField::path, std::nullopt, {"/d.jpg", "/c.jpg", "/b.jpg", "/a.jpg"}, "direction defaults to desc"},
    };
    for (const auto& c : cases) {
        auto page = recent_photos(*db, {std::nullopt, std::nullopt, c.sort, c.dir, std::nullopt}, pages);
        ASSERT_TRUE(page) << page.error().message;
        EXPECT_EQ(paths(page->results), c.want) << c.why;
    }
    // Limit 3, offset 1, page size 2. The offset drops one of the two photos tied for newest; the
    // other tied one and /b.jpg fill page 0, and /c.jpg, undated and so last, is left for page 1.
    auto first = recent_photos(*db, {3, 1, std::nullopt, std::nullopt, 2}, pages);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->results.size(), 2u);
    EXPECT_EQ(first->total, 3u) << "offset 1, limit 3";
    EXPECT_TRUE(first->hasMore);
    EXPECT_EQ(first->results.front().meta.camera, "Cam");
    auto rest = pages.page(first->searchId, 1);
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->results.size(), 1u);
    EXPECT_EQ(rest->results.front().path, "/c.jpg");
    EXPECT_EQ(json::to_text(rest->results.front()).find(R"("datetime":"")") != std::string::npos, true)
        << "listing rows keep the empty capture time";
    // UINT64_MAX does not fit SQLite's signed 64-bit integers, whose maximum is 2^63-1. The
    // request must still succeed, and an offset that large skips every row.
    auto huge = recent_photos(*db, {UINT64_MAX, UINT64_MAX, std::nullopt, std::nullopt, 0}, pages);
    ASSERT_TRUE(huge) << "counts beyond SQLite's range saturate";
    EXPECT_TRUE(huge->results.empty());
}

TEST_F(ListingsTest, TagPathsAndThisDay) {
    // A list published beforehand shows whether later calls disturb the cache: its page must still
    // be readable after a tag that matches nothing.
    const auto before = pages.publish({}, 0, 100);
    auto none = photos_by_tag(db.get(), "nobody", std::nullopt, pages);
    ASSERT_TRUE(none);
    // A search id of 0 marks a reply for which nothing was published, so it has no further pages
    // to fetch.
    EXPECT_EQ(none->searchId, 0u);
    EXPECT_TRUE(pages.page(before.first_page.searchId, 0)) << "an empty tag leaves the cached list";
    // A null database answers like an empty tag here, not with an error.
    auto unset = photos_by_tag(nullptr, "t", std::nullopt, pages);
    ASSERT_TRUE(unset);
    EXPECT_EQ(unset->searchId, 0u);

    // Page size 0 does not mean an empty page: all five tagged paths come back at once.
    auto tagged = photos_by_tag(db.get(), "t", 0, pages);
    ASSERT_TRUE(tagged) << tagged.error().message;
    EXPECT_EQ(paths(tagged->results), (std::vector<std::string>{"/a.jpg", "/d.jpg", "/b.jpg", "/c.jpg", "/gone.jpg"}))
        << "newest first, equal times in the tag query's order (by path), undated last";
    EXPECT_GT(tagged->searchId, before.first_page.searchId);

    // The reply follows the request slot by slot: a repeated path is answered twice, and an
    // unknown one keeps its place with its metadata absent.
    auto listed = photos_by_paths(db.get(), {"/b.jpg", "/nope.jpg", "/b.jpg"});
    ASSERT_TRUE(listed);
    EXPECT_EQ(paths(*listed), (std::vector<std::string>{"/b.jpg", "/nope.jpg", "/b.jpg"}));
    EXPECT_FALSE(listed->at(0).meta.camera.has_value()) << "empty texts are absent for path lookups";
    EXPECT_FALSE(listed->at(1).meta.width.has_value());
    EXPECT_TRUE(photos_by_paths(nullptr, {"/a.jpg"})->empty());

    // One clock reading serves both the seeded dates and the call below, so a midnight between
    // them cannot make the two disagree about today.
    const auto now = std::chrono::system_clock::now();
    const auto today = platform::to_local(now);
    const std::string day = fmt::format("{:02}-{:02}", today.month, today.day);
    // The three photos get today's month and day in 2001, 2011 and the current year; the last must
    // be left out although its day matches.
    exec(fmt::format("UPDATE photos SET datetime = '2001-{0} 08:00:00' WHERE path = '/a.jpg';"
                     "UPDATE photos SET datetime = '2011-{0} 08:00:00' WHERE path = '/b.jpg';"
                     "UPDATE photos SET datetime = '{1:04}-{0} 08:00:00' WHERE path = '/c.jpg'",
                     day, today.year));
    auto this_day = on_this_day_photos(db.get(), now);
    ASSERT_TRUE(this_day) << this_day.error().message;
    EXPECT_EQ(paths(*this_day), (std::vector<std::string>{"/b.jpg", "/a.jpg"})) << "earlier years only, newest first";
}

// The window shows the stored tagging results with their tags from its start on (never
// saved): the tag opens those photos too, each once, and only those the library holds.
TEST_F(ListingsTest, ATagOpensThePhotosItsStoredResultsGiveIt) {
    TempDir data;
    // The file covers several shapes: entries with and without a score, a photo with two tags, and
    // /e.jpg, whose value is a string where a list of tags is expected and which must not spoil
    // the rest.
    write_text(data.path / std::string(kAutoTagsFile),
                        R"({"/b.jpg":[{"name":"t","score":0.3}],"/c.jpg":[{"name":"湖泊","score":0.3}],)"
                        R"("/x.jpg":[{"name":"湖泊","score":0.3}],"/d.jpg":[{"name":"湖泊"},{"name":"t"}],)"
                        R"("/e.jpg":"junk"})");
    exec("INSERT INTO photos (image_id, path, datetime) VALUES ('9', '/x.jpg', '2025-01-01 00:00:00')");
    struct Case { const char* tag; std::vector<std::string> want; const char* why; };
    // For 湖泊 the dates decide: /x.jpg is from 2025, /d.jpg from 2024, /c.jpg undated. For t the
    // file names /b.jpg and /d.jpg, which the tag rows hold already, so the total stays 5.
    // /gone.jpg stays because it comes from a tag row; the rule about held photos applies to paths
    // found only in the file.
    const Case cases[] = {
        {"湖泊", {"/x.jpg", "/d.jpg", "/c.jpg"}, "only in the results: in the listing's order"},
        {"t", {"/a.jpg", "/d.jpg", "/b.jpg", "/c.jpg", "/gone.jpg"}, "in both: each photo once"},
        {"T", {"/b.jpg"}, "names match exactly"},
    };
    for (const auto& c : cases) {
        auto page = photos_by_tag(db.get(), c.tag, std::nullopt, pages, data.path);
        ASSERT_TRUE(page) << page.error().message;
        EXPECT_EQ(paths(page->results), c.want) << c.why;
        EXPECT_EQ(page->total, c.want.size()) << c.why;
    }
    // 湖泊 matched three photos a moment ago, so a total of 0 also shows that the rewritten file is
    // read again on the next call.
    write_text(data.path / std::string(kAutoTagsFile), R"({"/gone2.jpg":[{"name":"湖泊"}]})");
    EXPECT_EQ(photos_by_tag(db.get(), "湖泊", std::nullopt, pages, data.path)->total, 0u)
        << "a photo the library does not hold is not listed";
    write_text(data.path / std::string(kAutoTagsFile), "{not json");
    auto unread = photos_by_tag(db.get(), "t", std::nullopt, pages, data.path);
    ASSERT_TRUE(unread) << "a file that does not read leaves the rows";
    EXPECT_EQ(unread->total, 5u);
}

TEST_F(ListingsTest, TagListingPagesReadTheirRowsWhenAskedFor) {
    // Five matches at page size 2 make three pages: /a and /d, /b and /c, then /gone.
    auto first = photos_by_tag(db.get(), "t", 2, pages);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(paths(first->results), (std::vector<std::string>{"/a.jpg", "/d.jpg"}));
    EXPECT_EQ(first->totalMatches, 5u);
    EXPECT_EQ(first->total, 5u);
    EXPECT_TRUE(first->hasMore);
    // The whole text is compared, so key order and explicit nulls are part of the contract. A tag
    // match has no score of its own and reports similarity 1.0.
    EXPECT_EQ(json::to_text(first->results.front()),
              R"({"path":"/a.jpg","similarity":1.0,"datetime":"2024-05-01 10:00:00","camera":"Cam","lens":null,"gps":null,)"
              R"("location":null,"location_district":null,"width":100,"height":50,"rating":3})");
    // The paths are fixed when the list is published and the rows are read per page. Deleting
    // /c.jpg therefore shortens page 1 to one result without pulling /gone.jpg forward from page
    // 2.
    exec("DELETE FROM photos WHERE path = '/c.jpg'");
    auto second = pages.page(first->searchId, 1);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(paths(second->results), (std::vector<std::string>{"/b.jpg"})) << "a photo gone since the listing drops out";
    EXPECT_FALSE(second->results.front().meta.camera.has_value()) << "empty texts are absent, as for path lookups";
    auto last = pages.page(first->searchId, 2);
    ASSERT_TRUE(last) << last.error().message;
    ASSERT_EQ(paths(last->results), (std::vector<std::string>{"/gone.jpg"}));
    EXPECT_EQ(json::to_text(last->results.front()), R"({"path":"/gone.jpg","similarity":1.0,"datetime":null,"camera":null,"lens":null,"gps":null,)"
                                                  R"("location":null,"location_district":null,"width":null,"height":null,"rating":null})")
        << "a tagged path without a photo row answers its path alone";
    EXPECT_FALSE(last->hasMore);
}

TEST_F(DbTest, CountersAndEngineInfo) {
    // Without a database or store the three counters differ: the photo total is an error, while
    // the two embedding counts are plain zeros.
    auto unset = photo_total(nullptr);
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().message, "relational_db 未初始化");
    add_photo("/x.jpg");
    // The fallback of -1 cannot be mistaken for a count, so an error fails the comparison too.
    EXPECT_EQ(photo_total(db.get()).value_or(-1), 1);
    EXPECT_EQ(embedded_count(nullptr), 0u);
    EXPECT_EQ(db_count(nullptr), 0u);

    struct Case { nlohmann::json status; bool loaded; const char* dir; const char* why; };
    // The status is loosely typed JSON. A missing key or a value of the wrong type must fall back
    // to false or an empty text instead of throwing.
    const Case cases[] = {
        {{{"clip_ready", true}, {"model_dir", "/m"}}, true, "/m", "both present"},
        {{{"clip_ready", "true"}}, false, "", "a text is not true; no model_dir"},
        {{{"model_dir", 5}}, false, "", "clip_ready absent, model_dir not a text"},
        {nlohmann::json::array(), false, "", "not an object"},
    };
    for (const auto& c : cases) {
        const auto info = inference_info(c.status, 7, "CPU");
        EXPECT_EQ(info.clip_model_loaded, c.loaded) << c.why;
        EXPECT_EQ(info.model_dir, c.dir) << c.why;
    }
    // The doubled braces are fmt's escape for literal ones; only the engine name is filled in.
    EXPECT_EQ(json::to_text(inference_info({{"clip_ready", true}, {"model_dir", "/m"}}, 7, "CPU")),
              fmt::format(R"({{"engine_name":"{}","execution_provider":"CPU","clip_model_loaded":true,"image_count":7,"model_dir":"/m"}})",
                          kEngineName));

    // Each duration is written in the largest unit that keeps it at 1 or more: 850 microseconds
    // stay µs, while 12,500 become 12.5ms.
    struct Dur { std::chrono::nanoseconds d; const char* want; };
    for (const Dur& c : {Dur{std::chrono::nanoseconds(0), "0ns"}, Dur{std::chrono::microseconds(850), "850µs"},
                         Dur{std::chrono::microseconds(12'500), "12.5ms"}, Dur{std::chrono::seconds(30), "30s"}})
        EXPECT_EQ(duration_text(c.d), c.want);
}

// Photo rows stored twice for one path (an old library without the unique path): the extra rows
// go, and so do their vectors, which would otherwise keep matching as photos that are gone.
TEST_F(LibraryTest, DedupIndexKillsTheVectorsOfRemovedRows) {
    // Photo i points along axis i alone, so the vectors are mutually orthogonal and a query along
    // one axis has exactly one perfect match.
    std::vector<db::PhotoRecord> batch;
    for (int i = 0; i < 4; ++i) {
        std::vector<float> axis(db::kEmbeddingDim, 0.0f);
        axis[i] = 1.0f;
        batch.push_back(vector_photo("i" + std::to_string(i), "/p" + std::to_string(i), std::move(axis)));
    }
    add_records(batch);
    // The old table, without the unique path: /p3's row becomes a second, later row of /p1.
    // (Copied back rather than renamed: a rename checks the colour rows' triggers, which name photos.)
    exec("CREATE TABLE photos_old AS SELECT * FROM photos; DROP TABLE photos; CREATE TABLE photos AS SELECT * FROM "
         "photos_old; DROP TABLE photos_old; UPDATE photos SET path = '/p1' WHERE path = '/p3'");
    // Axis 3 belongs to the vector stored for /p3, whose row now calls itself /p1. The search
    // still answers /p3, so the store keeps its own path for each vector.
    std::vector<float> query(db::kEmbeddingDim, 0.0f);
    query[3] = 1.0f;
    auto ghost = facade.search(query, 1);
    ASSERT_TRUE(ghost && ghost->size() == 1u);
    EXPECT_EQ(ghost->front().path, "/p3") << "before: a hit for a photo with no row";

    auto removed = dedup_index(facade);
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(*removed, 1u);
    // The earlier /p1 row survives with its own vector row 1; the later one, which pointed at
    // vector row 3, is the one removed.
    EXPECT_EQ(column("SELECT path || ':' || vec_row FROM photos ORDER BY id"),
              (std::vector<std::string>{"/p0:0", "/p1:1", "/p2:2"}));
    EXPECT_EQ(embedded_count(store), 3u);
    // Asking for 4 hits when 3 vectors remain leaves room for the removed one to show up if it
    // were still live.
    auto after = facade.search(query, 4);
    ASSERT_TRUE(after);
    for (const auto& hit : *after) EXPECT_NE(hit.path, "/p3");
    // The fallback of 99 keeps an error from passing as zero removals.
    EXPECT_EQ(dedup_index(facade).value_or(99), 0u) << "a second run finds nothing";
}
