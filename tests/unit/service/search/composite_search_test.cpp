/*
 * Checks composite search, which combines an optional text with optional photo filters, from the
 * JSON query down to the JSON page. Each search test seeds a library in SQLite, runs the engine
 * through one fixture helper, and then often pages the same list again through the shared page
 * cache by its search id. Filters alone give a listing by date, text alone ranks the library, and
 * both together rank the candidates the filters select. Failing searches are checked for their
 * exact message and for leaving the earlier published list pageable. Other tests read SQLite's
 * query plan instead, to hold the statements to their indexes.
 */
#include "service/search/composite_search.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "common/cosine_vector.hpp"
#include "common/keyword_embeddings.hpp"
#include "common/result_paths.hpp"
#include "db/sql/sql_query.hpp"
#include "records/json_codec.hpp"
#include "unit/db/db_fixture.hpp"

using namespace qm;
using namespace qm::service;

namespace {

using qm_test::at_cosine;

using qm_test::paths;

// Uses EXPECT rather than ASSERT because ASSERT returns without a value and so cannot stand in a
// function that returns one. On bad JSON the test is marked failed and goes on with an empty
// query, so the real cause is the first message printed, not the later mismatches.
CompositeQuery query_of(std::string_view json_text) {
    auto v = json::parse_value(json_text);
    EXPECT_TRUE(v) << json_text;
    auto q = composite_query_from_value(v ? *v : json::Value());
    EXPECT_TRUE(q) << json_text << ": " << (q ? "" : q.error().message);
    return q ? *q : CompositeQuery{};
}

}  // namespace

// Fixture that wires a real engine to the library's database and vector store, with a stub in
// place of the text model. Tests change what the engine sees by editing rows, resetting the store
// or clearing database_open between runs.
class CompositeSearchTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        clear_query_cache();  // "cat" is a short query: its vector is cached process-wide
    }

    // Takes a cosine, while results carry a similarity of (1 + cosine) / 2: 0.2 becomes 0.6, and
    // -0.7 becomes 0.15, which is under the 0.2 floor. Pick cosines with that mapping in mind. The
    // location and district are the same for each photo until a test updates them.
    void add_vector_photo(const std::string& path, double cosine, const std::string& camera,
                          const std::string& datetime = "2024-01-01 00:00:00") {
        db::PhotoRecord r = vector_photo("img" + path, path, at_cosine(cosine));
        r.meta.datetime = datetime;
        r.meta.camera = camera;
        r.meta.location = "杭州";
        r.meta.location_district = "西湖区";
        add_record(r);
    }
    // n photos without a vector, newest first by their number.
    void add_bulk(int n, const std::string& camera, const std::string& prefix) {
        // The recursive query yields n rows in one statement, which keeps 48,001 photos
        // affordable. The time is minutes and seconds only and wraps at 3,600 rows, so number
        // order is date order only for smaller n. Camera and prefix are pasted into the SQL and
        // must hold no single quote; a new prefix for each call keeps ids and paths distinct.
        exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(n) +
             ") INSERT INTO photos (image_id, path, camera, datetime) SELECT 'id-" + prefix + "' || i, '/" + prefix +
             "/' || printf('%06d', i), '" + camera + "', printf('2020-01-01 00:%02d:%02d', (i / 60) % 60, i % 60) FROM k");
    }
    // Walks one library through 1,999, 2,000, 50,001 and 50,000 candidates, so that two kinds of
    // filter can be held to the same limits.
    void strategies_by_candidate_count(const char* filter, const std::string& mark);
    // The offset means different things by query. With filters, offset / page_size picks the page
    // to answer, so 110 with size 100 is page 1; with text alone the offset skips ranks and the
    // answer is page 0 of what remains.
    Result<SharedPage> run(std::string_view query, std::uint64_t top_k, std::optional<std::uint64_t> offset = {},
                           std::optional<std::uint64_t> page_size = {}) {
        return engine.search({query_of(query), top_k, offset, page_size});
    }

    // Whatever the text, the stub returns the vector at cosine 1.0, the reference the photos'
    // vectors are built against. A photo added with cosine c therefore scores c against the query,
    // and the wording "cat" has no influence on rank.
    qm_test::KeywordEmbeddings embeddings{[](const std::string&) { return Result<std::vector<float>>(at_cosine(1.0)); }};
    // An alias into embeddings, so it must be declared after it. It counts calls to the stub,
    // which shows whether a search reached the embedding step.
    std::atomic<int>& embeds = embeddings.calls;
    // Read by the engine's database lambda at each call, so setting it to false makes the database
    // vanish in the middle of a test.
    bool database_open = true;
    SearchPageCache pages;
    core::ManualClock clock;
    // Declared last because it is built from the members above. The database and store come
    // through lambdas rather than values, so a later store.reset() is seen by the next search.
    CompositeSearch engine{facade,
                           [this] { return database_open ? db.get() : nullptr; },
                           [this] { return store; },
                           embeddings,
                           pages,
                           clock};
};

TEST_F(CompositeSearchTest, NothingAskedAnswersAnEmptyPageWithoutPublishing) {
    // Publishes an empty list as a marker. If a search that should publish nothing replaced it,
    // its id would no longer page at the end of the test.
    const auto before = pages.publish({}, 0, 100);
    for (const char* q : {"{}", "[]", R"({"semantic":null,"filters":[]})", R"({"semantic":" \u3000\t"})", R"([" "])"}) {
        auto page = run(q, 10);
        ASSERT_TRUE(page) << q;
        // Search id 0 goes with an answer that was not published; there is no list behind it to
        // page.
        EXPECT_EQ(json::to_text(*page), R"({"results":[],"hasMore":false,"searchId":0,"total":0,"totalMatches":0,"capped":false,"incomplete":false})")
            << q;
    }
    EXPECT_TRUE(pages.page(before.first_page.searchId, 0)) << "the previous list still pages";
    EXPECT_EQ(embeds, 0);
}

TEST_F(CompositeSearchTest, FiltersAloneListEveryMatchNewestFirst) {
    add_bulk(130, "A", "a");
    add_bulk(5, "B", "b");
    // Row 130 is the newest and so heads the first page, where its JSON is compared in full. The
    // rating of 3 shows a real number next to the ones written as null.
    exec("UPDATE photos SET rating = 3, width = 0, lens = '' WHERE path = '/a/000130'");
    // topK is 1 here and 0 below, yet full pages come back: a listing is bounded by its page size
    // and not by topK.
    auto page = run(R"({"filters":[{"type":"camera","model":"A"}]})", 1, std::nullopt, 100);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->results.size(), 100u);
    EXPECT_EQ(page->total, 130u);
    EXPECT_EQ(page->totalMatches, 130u);
    EXPECT_TRUE(page->hasMore);
    EXPECT_FALSE(page->capped);
    EXPECT_EQ(page->results.front().path, "/a/000130");
    EXPECT_EQ(json::to_text(page->results.front()),
              R"({"path":"/a/000130","similarity":1.0,"datetime":"2020-01-01 00:02:10","camera":"A","lens":null,"gps":null,"location":null,"location_district":null,"width":null,"height":null,"rating":3})")
        << "empty texts and numbers of 0 are absent";
    // Page 0 holds 130 down to 31, a hundred rows, which leaves 30 down to 1 for page 1.
    EXPECT_EQ(page->results.back().path, "/a/000031");
    auto next = pages.page(page->searchId, 1);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->results.size(), 30u);

    // The array form puts the text first and the filters second, with null for no text. Offset 250
    // / 100 gives page 2, whose first row would be number 200 of 130: an empty page and not an
    // error.
    auto deep = run(R"([null,[{"type":"camera","model":"A"}]])", 0, 250, 100);
    ASSERT_TRUE(deep);
    EXPECT_TRUE(deep->results.empty()) << "page index 2 of 130 matches is past the end";
    // The offset is rounded down to a page start. 110 / 100 is page 1, which begins at row 100 and
    // not at row 110, so the first path is 30 and not 20.
    auto second = run(R"({"filters":[{"type":"camera","model":"A"}]})", 0, 110, 100);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->results.size(), 30u) << "offset 110 is page index 1";
    EXPECT_EQ(second->results.front().path, "/a/000030");
    auto zero = run(R"({"filters":[{"type":"camera","model":"A"}]})", 0, 250, 0);
    ASSERT_TRUE(zero) << "page size 0 is the default 100, never a division by zero";
    EXPECT_TRUE(zero->results.empty());
    EXPECT_EQ(embeds, 0);
}

TEST_F(CompositeSearchTest, AListingRowWhoseMetadataDoesNotReadEmptiesTheListButNotItsCount) {
    add_bulk(4, "A", "a");
    const std::string filter = R"({"filters":[{"type":"camera","model":"A"}]})";
    // SQLite keeps text that is no number as text even in a numeric column, so this makes one row
    // whose width cannot be read as an integer.
    exec("UPDATE photos SET width = 'wide' WHERE path = '/a/000002'");
    auto page = run(filter, 0);
    ASSERT_TRUE(page) << page.error().message;
    // One unreadable row among the four empties the page, while the total still says 4, so the
    // count does not depend on reading the metadata.
    EXPECT_EQ(json::to_text(*page), R"({"results":[],"hasMore":false,"searchId":)" + std::to_string(page->searchId) +
                                        R"(,"total":4,"totalMatches":4,"capped":false,"incomplete":false})");
    auto next = pages.page(page->searchId, 0);
    ASSERT_TRUE(next) << "the list is published, empty";
    EXPECT_TRUE(next->results.empty());

    // Repairs the first row so that only the path is left to fail. Unlike bad metadata, a path
    // that does not read fails the whole search, and nothing is published.
    exec("UPDATE photos SET width = 0 WHERE path = '/a/000002'");
    exec("UPDATE photos SET path = x'2f61' WHERE path = '/a/000003'");  // a path that is no text
    const auto before = pages.publish({}, 0, 100);
    auto failed = run(filter, 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Invalid column type Blob at index: 0, name: path");
    EXPECT_TRUE(pages.page(before.first_page.searchId, 0)) << "a failure keeps the previous list";
}

TEST_F(CompositeSearchTest, TextAloneRanksTheLibraryAndKeepsPlaces) {
    // Cosines fall from 1.0 to 0.42 in steps of 0.02, so the rank is the number in the path plus
    // one: /v/100 is rank 1 and /v/120, with cosine 0.6, is rank 21. The opposite photo scores (1
    // - 1) / 2 = 0.
    for (int i = 0; i < 30; ++i) add_vector_photo("/v/" + std::to_string(100 + i), 1.0 - 0.02 * i, "B");
    add_vector_photo("/v/opposite", -1.0, "B");
    auto page = run(R"({"semantic":"cat"})", 100, 20, 5);
    ASSERT_TRUE(page) << page.error().message;
    // The 20 skipped ranks are not part of the total: 30 photos above the floor minus 20 leaves
    // 10, and with 5 on a page there is one more page.
    EXPECT_EQ(page->total, 10u) << "ranks 21-30; the opposite photo falls below 0.2";
    ASSERT_FALSE(page->results.empty());
    EXPECT_EQ(page->results.front().path, "/v/120") << "the offset skips ranks; the page is page 0";
    EXPECT_EQ(page->results.front().meta.location, "杭州");
    EXPECT_EQ(page->results.front().meta.location_district, "西湖区");
    EXPECT_TRUE(page->hasMore);
}

// The strategies by the number of candidates, whichever way the rule's candidates are read:
// walking the date index (a camera) or counted first and sorted (a rating). `mark` makes camera
// A's photos the ones `filter` selects.
void CompositeSearchTest::strategies_by_candidate_count(const char* filter, const std::string& mark) {
    // Has to run again after each add_bulk, since new rows come without the mark and would not be
    // candidates. Rows marked before simply get the same value again.
    const auto marked = [&] {
        if (!mark.empty()) exec(mark);
    };
    // Five photos of camera B fill the library's best five places, and none of them is a
    // candidate. They make the two strategies give visibly different answers below.
    for (int i = 0; i < 5; ++i) add_vector_photo("/v/b" + std::to_string(i), 1.0 - 0.01 * i, "B");
    add_vector_photo("/v/a-match", 0.2, "A");
    add_vector_photo("/v/a-weak", -0.7, "A");

    // 1,997 rows plus the two photos with vectors make 1,999, the last count at which candidates
    // are scored directly.
    add_bulk(1997, "A", "a");  // 1,999 candidates: only their own vectors are scored
    marked();
    auto scored = run(filter, 3);
    ASSERT_TRUE(scored) << scored.error().message;
    EXPECT_EQ(paths(scored->results), (std::vector<std::string>{"/v/a-match"}))
        << "vector-less candidates never appear; the weak one falls below 0.2";
    // Compared with a tolerance because the stored vectors do not reproduce the cosine exactly;
    // the pinned answer text further down shows the digits that really come out.
    EXPECT_NEAR(scored->results.front().similarity, 0.6, 1e-3);
    EXPECT_EQ(scored->results.front().meta.location_district, "西湖区");

    auto none = run(filter, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->results.empty());
    // Search ids grow with each published list, so a larger id proves that the empty result was
    // published as a list of its own.
    EXPECT_GT(none->searchId, scored->searchId) << "topK 0 still publishes an empty list";

    add_bulk(1, "A", "extra");  // 2,000: the library's best 3 are kept when they are candidates
    marked();
    auto post = run(filter, 3);
    ASSERT_TRUE(post) << post.error().message;
    EXPECT_TRUE(post->results.empty()) << "no candidate among the library's best 3";
    // The five B photos take ranks 1 to 5 and a-match is rank 6, so topK 6 is the smallest value
    // that lets it through the filter applied after ranking.
    auto wide = run(filter, 6);
    ASSERT_TRUE(wide);
    EXPECT_EQ(paths(wide->results), (std::vector<std::string>{"/v/a-match"}));

    // The count is taken before the refused search: the candidate limit has to be checked before
    // any work is spent on the text.
    const int before = embeds;
    // 2,000 + 48,001 = 50,001, one over the limit. The refusal message quotes this number, so
    // changing any bulk size above means changing the text as well.
    add_bulk(48'001, "A", "many");  // 50,001 candidates
    marked();
    auto refused = run(filter, 3);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "匹配条件过于宽泛（50001 张），请增加更多筛选条件");
    EXPECT_EQ(embeds, before) << "the text is not embedded";
    exec("DELETE FROM photos WHERE path = '/many/000001'");  // 50,000 exactly is allowed
    EXPECT_TRUE(run(filter, 3));
}

// A camera rule needs no mark, since add_bulk already writes the camera.
TEST_F(CompositeSearchTest, CandidateCountChoosesTheStrategy) {
    strategies_by_candidate_count(R"({"semantic":"cat","filters":[{"type":"camera","model":"A"}]})", "");
}

// The new rows carry no rating of their own, so the mark gives camera A's photos a 3. The B photos
// stay unrated and outside the rule.
TEST_F(CompositeSearchTest, ARuleTheDateIndexCannotNarrowChoosesAlike) {
    strategies_by_candidate_count(R"({"semantic":"cat","filters":[{"type":"rating_min","value":3}]})",
                                  "UPDATE photos SET rating = 3 WHERE camera = 'A'");
}

TEST_F(CompositeSearchTest, FailuresKeepThePreviousList) {
    add_vector_photo("/v/a", 0.9, "A");
    const auto before = pages.publish({}, 0, 100);
    // From here on the store is missing for the rest of the test. A single candidate would
    // normally be scored directly, so this also covers the fallback when that is not possible.
    store.reset();  // the path filter falls back to the post filter, which needs the store
    auto failed = run(R"({"semantic":"cat","filters":[{"type":"camera","model":"A"}]})", 3);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "VecStore 未初始化");
    // Now both are missing. The listing and the combined search report the database with different
    // texts, and the combined one names the database and not the store, so the database is checked
    // first.
    database_open = false;
    auto listing = run(R"({"filters":[{"type":"camera","model":"A"}]})", 3);
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().message, "数据库未初始化");
    auto combined = run(R"({"semantic":"cat","filters":[{"type":"camera","model":"A"}]})", 3);
    ASSERT_FALSE(combined);
    EXPECT_EQ(combined.error().message, "DB 未初始化");
    EXPECT_TRUE(pages.page(before.first_page.searchId, 0));
}

TEST_F(CompositeSearchTest, ScoredCandidatesCarryTheirOwnRowsAndAnUnreadableOtherOneChangesNothing) {
    add_vector_photo("/v/a-match", 0.9, "A");
    add_vector_photo("/v/a-next", 0.7, "A");
    // Gives the second hit a value in each of these columns, so that a column dropped or swapped
    // in the scored read shows up in the comparison.
    exec("UPDATE photos SET lens = 'L 50', width = 4000, height = 3000, rating = 4 WHERE path = '/v/a-next'");
    add_bulk(3, "A", "a");
    // A candidate without a vector, never a hit: its unreadable width is no reason to fail.
    exec("UPDATE photos SET width = 'wide' WHERE path = '/a/000002'");
    auto page = run(R"({"semantic":"cat","filters":[{"type":"camera","model":"A"}]})", 5);
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(paths(page->results), (std::vector<std::string>{"/v/a-match", "/v/a-next"}));
    // Each hit reads exactly as the photo's row looked up on its own would make it.
    auto meta = db::get_photo_meta_by_paths(*db, std::vector<std::string>{"/v/a-match", "/v/a-next"});
    ASSERT_TRUE(meta) << meta.error().message;
    for (const auto& r : page->results)
        EXPECT_EQ(json::to_text(r), json::to_text(composite_result(r.path, meta->at(r.path), r.similarity))) << r.path;
    // Checked as literal values too, because the comparison above would still pass if both reads
    // lost the same column.
    EXPECT_EQ(page->results.back().meta.lens, "L 50");
    EXPECT_EQ(page->results.back().rating, 4);

    // A hit whose own row is unreadable is looked up, and meets that row's error there (the
    // library's best, tried next, hold it too): never a result with its metadata left out.
    exec("UPDATE photos SET width = 'wide' WHERE path = '/v/a-next'");
    auto unreadable = run(R"({"semantic":"cat","filters":[{"type":"camera","model":"A"}]})", 5);
    ASSERT_FALSE(unreadable) << paths(unreadable->results).size() << " results";
    // The index and column name belong to the lookup by path, so the message pins which read
    // reported the error. Reordering that query's columns changes the index.
    EXPECT_EQ(unreadable.error().message, "Invalid column type Text at index: 7, name: width");
}

TEST_F(CompositeSearchTest, TheAnswerIsWrittenAsThePublishedListPagesIt) {
    // Texts with escapes and UTF-8, values the composite form leaves out, and two hits tied.
    add_vector_photo("/v/\"q\"\\a.jpg", 0.9, "A");
    // Equal cosines make the order depend on the tie rule alone, and the 2-row pages below cut
    // between the two, so an unstable order would repeat or lose one of them.
    add_vector_photo("/v/tie-1", 0.7, "A");
    add_vector_photo("/v/tie-2", 0.7, "A");
    add_vector_photo("/v/plain", 0.5, "A", "");
    // Negative and zero sizes, rating 0 and empty texts are the values written as null, while the
    // quoted lens needs escaping. Both kinds sit in one row.
    exec("UPDATE photos SET lens = 'L \"50\"', width = -3, height = 0, rating = 0, gps = '' WHERE path = '/v/tie-1'");
    exec("UPDATE photos SET location = '', location_district = '', width = 4000, rating = 2 WHERE path = '/v/plain'");
    add_bulk(3, "A", "a");  // candidates without a vector
    // Read after the updates above, since the expected results are built from it.
    auto meta = db::get_photo_meta_by_paths(*db, std::vector<std::string>{"/v/\"q\"\\a.jpg", "/v/tie-1", "/v/tie-2", "/v/plain"});
    ASSERT_TRUE(meta) << meta.error().message;
    struct Case { std::optional<std::uint64_t> offset, page_size; std::vector<std::string> want; const char* why; };
    // Each case gives its page as offset / page_size, so {2, 2} is page 1. A missing offset counts
    // as 0 when the cached page is fetched.
    const Case cases[] = {
        {std::nullopt, 100, {"/v/\"q\"\\a.jpg", "/v/tie-1", "/v/tie-2", "/v/plain"}, "one page; the tie in row order"},
        {0, 2, {"/v/\"q\"\\a.jpg", "/v/tie-1"}, "the first of two pages"},
        {2, 2, {"/v/tie-2", "/v/plain"}, "a later page answered first"},
    };
    for (const auto& c : cases) {
        auto page = run(R"({"semantic":"cat","filters":[{"type":"camera","model":"A"}]})", 10, c.offset, c.page_size);
        ASSERT_TRUE(page) << c.why << ": " << page.error().message;
        EXPECT_EQ(paths(page->results), c.want) << c.why;
        auto cached = pages.page(page->searchId, c.offset.value_or(0) / *c.page_size);
        ASSERT_TRUE(cached) << c.why;
        // The answer and the cached page go through different code, and a client may get either
        // for the same page, so the texts have to agree in full, including total and hasMore.
        EXPECT_EQ(json::to_text(*page), json::to_text(*cached)) << c.why;
        for (const auto& r : page->results)
            EXPECT_EQ(json::to_text(r), json::to_text(composite_result(r.path, meta->at(r.path), r.similarity)))
                << c.why << ": " << r.path;
    }
}

// The answer's text itself, byte for byte, for a small library: keys in the record's order, the
// similarity in shortest form, what the composite form leaves out as null, a text needing escapes.
TEST_F(CompositeSearchTest, TheAnswerTextOfAFilteredSearchIsPinned) {
    add_vector_photo("/v/\"q\"\\a.jpg", 0.9, "A");
    add_vector_photo("/v/b", 0.7, "A", "2023-05-06 07:08:09");
    // Has the best score of the three but the wrong camera, so it would come first if the filter
    // were not applied.
    add_vector_photo("/v/other", 0.95, "B");
    exec("UPDATE photos SET lens = 'L 50', gps = '30.25,120.16', width = 4000, height = 3000, rating = 4 "
         "WHERE path = '/v/b'");
    exec("UPDATE photos SET width = -3, height = 0, rating = 0, location_district = '' WHERE path = '/v/\"q\"\\a.jpg'");
    add_bulk(2, "A", "a");  // candidates without a vector
    auto page = run(R"({"semantic":"cat","filters":[{"type":"camera","model":"A"}]})", 10);
    ASSERT_TRUE(page) << page.error().message;
    // Doubled braces are literal ones for fmt; the single {} takes the search id, the only part
    // not fixed here. The similarities are (1 + c) / 2 for the cosine as it comes back:
    // 0.89990234375 for 0.9 gives 0.949951171875, and 0.7001953125 for 0.7 gives 0.85009765625.
    const std::string want = fmt::format(
        R"({{"results":[)"
        R"({{"path":"/v/\"q\"\\a.jpg","similarity":0.949951171875,"datetime":"2024-01-01 00:00:00","camera":"A","lens":null,)"
        R"("gps":null,"location":"杭州","location_district":null,"width":null,"height":null,"rating":null}},)"
        R"({{"path":"/v/b","similarity":0.85009765625,"datetime":"2023-05-06 07:08:09","camera":"A","lens":"L 50",)"
        R"("gps":"30.25,120.16","location":"杭州","location_district":"西湖区","width":4000,"height":3000,"rating":4}}],)"
        R"("hasMore":false,"searchId":{},"total":2,"totalMatches":2,"capped":false,"incomplete":false}})",
        page->searchId);
    EXPECT_EQ(json::to_text(*page), want);
}

TEST_F(CompositeSearchTest, EachFilterAloneAndCombinedSelectsItsKnownPhotos) {
    struct Photo {
        const char* path;
        const char* datetime;
        const char* camera;
        int rating;
        const char* location;
        const char* district;
        int r, g, b;
    };
    // The dates sit on the edges: first and last second of January 2024, the second before and the
    // one after, and one photo undated. "Canon 5DX" would match "Canon 5D_%" if that were used as
    // a LIKE pattern, and "canon" differs from "Canon" only in case.
    const Photo library[] = {
        {"/f/p1", "2024-01-01 00:00:00", "Canon", 0, "杭州", "西湖区", 250, 10, 10},
        {"/f/p2", "2024-01-31 23:59:59", "Canon 5D_%", 5, "北京", "", 5, 5, 5},
        {"/f/p3", "2024-02-01 00:00:00", "Canon 5DX", 3, "", "", 128, 128, 128},
        {"/f/p4", "", "Nikon", 4, "杭州", "滨江区", 10, 10, 250},
        {"/f/p5", "2023-12-31 23:59:59", "canon", 1, "上海", "", 5, 250, 5},
    };
    // Cosines run from 0.9 down to 0.7, similarities 0.95 to 0.85, so no photo is lost to the 0.2
    // floor and only the filters decide what the ranked search returns.
    double cosine = 0.9;
    for (const Photo& p : library) {
        add_vector_photo(p.path, cosine, p.camera, p.datetime);
        cosine -= 0.05;
        exec(fmt::format("UPDATE photos SET rating = {}, location = '{}', location_district = '{}' WHERE path = '{}'",
                         p.rating, p.location, p.district, p.path));
        exec(fmt::format("INSERT INTO photo_colors (path, r, g, b) VALUES ('{}', {}, {}, {})", p.path, p.r, p.g, p.b));
    }
    exec("INSERT INTO tags (name, path) VALUES ('cat', '/f/p1'), ('dog', '/f/p3')");
    exec("INSERT INTO favorites (path) VALUES ('/f/p1'), ('/f/p5')");
    using V = std::vector<std::string>;
    struct Case {
        const char* filters;
        V want;  // newest first; undated last
        const char* why;
    };
    // Each entry holds the inside of the filter array, so two conditions are written with a comma
    // between them. The wanted paths are in listing order, which for every photo is p3, p2, p1, p5
    // and then the undated p4.
    const Case cases[] = {
        {R"({"type":"date_range","start":"2024-01-01","end":"2024-01-31"})", {"/f/p2", "/f/p1"}, "both ends inclusive"},
        {R"({"type":"date_range","start":"2024-01","end":"2024-01"})", {"/f/p2", "/f/p1"}, "a month range"},
        {R"({"type":"year","year":2024})", {"/f/p3", "/f/p2", "/f/p1"}, "a year; undated never"},
        {R"({"type":"month","year":2024,"month":1})", {"/f/p2", "/f/p1"}, "a month"},
        {R"({"type":"camera","model":"Canon"})", {"/f/p1"}, "the camera exactly"},
        {R"({"type":"camera","model":"Canon 5D_%"})", {"/f/p2"}, "'_' and '%' in a camera are literal"},
        {R"({"type":"camera","model":"canon"})", {"/f/p5"}, "letter case counts"},
        {R"({"type":"rating_min","value":0})", {"/f/p3", "/f/p2", "/f/p1", "/f/p5", "/f/p4"}, "rating 0: every photo"},
        {R"({"type":"rating_min","value":4})", {"/f/p2", "/f/p4"}, "at least 4"},
        {R"({"type":"location","keyword":"杭州"})", {"/f/p1", "/f/p4"}, "a city"},
        {R"({"type":"location","keyword":"西湖区"})", {"/f/p1"}, "a district"},
        {R"({"type":"tag","name":"cat"})", {"/f/p1"}, "a tag"},
        {R"({"type":"favorite"})", {"/f/p1", "/f/p5"}, "favourites"},
        {R"({"type":"color","r":255,"g":0,"b":0,"tolerance":30})", {"/f/p1"}, "near red"},
        {R"({"type":"color","r":0,"g":0,"b":0,"tolerance":10})", {"/f/p2"}, "near black, not grey"},
        {R"({"type":"year","year":2024},{"type":"rating_min","value":3})", {"/f/p3", "/f/p2"}, "two conditions, both"},
        {R"({"type":"favorite"},{"type":"camera","model":"Canon"})", {"/f/p1"}, "favourite and camera"},
        {R"({"type":"tag","name":"dog"},{"type":"camera","model":"Canon"})", {}, "nothing holds both"},
    };
    for (const Case& c : cases) {
        const std::string filters = std::string("[") + c.filters + "]";
        auto listed = run(R"({"filters":)" + filters + "}", 0);
        ASSERT_TRUE(listed) << c.why << ": " << listed.error().message;
        EXPECT_EQ(paths(listed->results), c.want) << "listing: " << c.why;
        EXPECT_EQ(listed->total, c.want.size()) << "listing: " << c.why;
        // The same filters with a text take the ranking path, and topK 10 exceeds the five photos
        // so it cuts nothing off.
        auto ranked = run(R"({"semantic":"cat","filters":)" + filters + "}", 10);
        ASSERT_TRUE(ranked) << c.why << ": " << ranked.error().message;
        V by_rank = paths(ranked->results), want = c.want;
        // Ranking orders by cosine and not by date, so only the set of paths is compared; the
        // listing check above already covers the order.
        std::sort(by_rank.begin(), by_rank.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(by_rank, want) << "ranked: " << c.why;
    }
}

// The ids of a colour's matches come off the colour index: no photo row is read to find, count or
// order them (at a million photos the Red swatch's 143k path lookups were most of a second).
TEST_F(CompositeSearchTest, AColourAloneListsItsMatchesWithoutReadingAPhotoRow) {
    const SmartAlbumRule red{query_of(R"({"filters":[{"type":"color","r":231,"g":76,"b":60,"tolerance":100}]})").filters, true};
    const CandidateStatement ids = match_ids_statement(red);
    std::string plan;
    // Column 3 of EXPLAIN QUERY PLAN is the readable detail. Planning needs only the statement's
    // text, so no values are bound and the library can stay empty.
    for (const auto& line : column("EXPLAIN QUERY PLAN " + ids.sql.text(), 3)) plan += line + "; ";
    EXPECT_NE(plan.find("COVERING INDEX idx_photo_colors_cell"), std::string::npos) << plan;
    // The search for "photos" does not trip over the index or table name, since "photo_colors"
    // does not contain it. Any hit means that the photos table is read.
    EXPECT_EQ(plan.find("photos"), std::string::npos) << plan;
}

// A rating's matches, at least or at most, are found, counted and ordered off the rating's index
// alone: a photo row each, spread over the table, made the first rating filter after an open read
// most of a large library's pages.
TEST_F(CompositeSearchTest, ARatingAloneListsItsMatchesOffTheRatingsIndexAlone) {
    // A lower bound, an upper bound and both at once, since each gives the planner a different
    // range.
    for (const char* filters : {R"([{"type":"rating_min","value":3}])", R"([{"type":"rating_max","value":2}])",
                                R"([{"type":"rating_min","value":2},{"type":"rating_max","value":4}])"}) {
        const SmartAlbumRule rule{query_of(std::string(R"({"filters":)") + filters + "}").filters, true};
        const CandidateStatement ids = match_ids_statement(rule);
        std::string plan;
        for (const auto& line : column("EXPLAIN QUERY PLAN " + ids.sql.text(), 3)) plan += line + "; ";
        // SEARCH means that SQLite seeks to a range of the index, where SCAN would walk it from
        // end to end; COVERING means that the table's rows are not touched.
        EXPECT_NE(plan.find("SEARCH photos USING COVERING INDEX idx_photos_rating_datetime"), std::string::npos)
            << filters << ": " << plan;
    }
}

namespace {

// The listing as it was read before pages were read by id: every match's listing columns in the
// listing statement's order, each made a composite result, the list cut into pages.
std::vector<std::string> listing_read_whole(db::LibraryDatabase& db, const SmartAlbumRule& rule) {
    const CandidateStatement statement = listing_statement(rule);
    // The connection is a local, given back on return, so the caller's searches come after this
    // read has let go of it.
    auto conn = db.lock_connection();
    EXPECT_TRUE(conn);
    auto stmt = db::prepare_read_query(*conn, statement.sql, statement.values);
    EXPECT_TRUE(stmt) << stmt.error().message;
    std::vector<std::string> out;
    while (stmt && *stmt->step()) {
        auto row = db::read_listing_view(*stmt);
        EXPECT_TRUE(row) << row.error().message;
        // The path is copied into a string of its own for the result. The similarity of 1.0 is
        // what a listing reports for each match, so the texts can be compared directly.
        out.push_back(json::to_text(composite_result(std::string(row->path), db::to_listing_row(*row).meta, 1.0)));
    }
    return out;
}

std::vector<std::string> texts_of(const std::vector<SearchResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(json::to_text(r));
    return out;
}

}  // namespace

TEST_F(CompositeSearchTest, FilteredListingPagesEqualTheWholeListReadAtOnce) {
    // Ties in the sort key (one second for many photos), undated photos, two cameras, ratings: a
    // rule the date index narrows walks it, the others sort; both orders must hold page by page.
    exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 37) "
         "INSERT INTO photos (image_id, path, camera, datetime, rating, width, lens) SELECT 'id' || i, "
         "'/t/' || printf('%03d', (i * 17) % 37), CASE WHEN i % 3 = 0 THEN 'B' ELSE 'A' END, "
         "CASE WHEN i % 7 = 0 THEN '' ELSE printf('2021-06-%02d 12:00:00', 1 + i % 4) END, i % 4, i % 5, "
         "CASE WHEN i % 2 = 0 THEN 'L' ELSE '' END FROM k");
    // Colours for most photos, and some without a photo.
    exec("INSERT INTO photo_colors (path, r, g, b) SELECT path, 200 + id % 40, id % 30, 10 FROM photos WHERE id % 5 <> 0; "
         "INSERT INTO photo_colors (path, r, g, b) VALUES ('/t/gone-1', 220, 10, 10), ('/t/gone-2', 221, 10, 10)");
    // The colour rows without a photo, 220 and 221 in red, fall within the colour case's
    // tolerance, so they test that the search's total still agrees with the listing read whole.
    struct Case { const char* filters; const char* why; };
    const Case cases[] = {
        {R"([{"type":"color","r":220,"g":15,"b":10,"tolerance":15}])", "a colour: the colour rows' ids, sorted"},
        {R"([{"type":"camera","model":"A"}])", "camera: walks the date index"},
        {R"([{"type":"date_range","start":"2021-06-02","end":"2021-06-03"}])", "a date range with ties"},
        {R"([{"type":"rating_min","value":1}])", "rating: sorts the matches, undated last"},
        {R"([{"type":"rating_min","value":0}])", "every photo"},
    };
    for (const Case& c : cases) {
        const auto rule = SmartAlbumRule{query_of(std::string(R"({"filters":)") + c.filters + "}").filters, true};
        const std::vector<std::string> whole = listing_read_whole(*db, rule);
        ASSERT_FALSE(whole.empty()) << c.why;
        // For size 4 the offsets are 0, 4 and 10, answering pages 0, 1 and 2. The last offset lies
        // inside a page wherever the size allows it, and size 100 puts the later offsets beyond
        // the end of the list.
        for (std::uint64_t page_size : {1u, 4u, 10u, 100u}) {
            for (std::uint64_t offset : {std::uint64_t{0}, page_size, 2 * page_size + page_size / 2}) {
                auto first = run(std::string(R"({"filters":)") + c.filters + "}", 0, offset, page_size);
                ASSERT_TRUE(first) << c.why << ": " << first.error().message;
                EXPECT_EQ(first->total, whole.size()) << c.why;
                EXPECT_EQ(first->totalMatches, whole.size()) << c.why;
                const std::uint64_t first_page = offset / page_size;
                // Goes one page past the end on purpose. With 25 matches and size 10 it visits
                // pages 0 to 3; for page 3 start and stop are both clamped to 25, so an empty page
                // with hasMore false is expected.
                for (std::uint64_t page = 0; page * page_size < whole.size() + page_size; ++page) {
                    auto back = pages.page(first->searchId, page);
                    ASSERT_TRUE(back) << c.why;
                    const std::size_t start = std::min<std::size_t>(page * page_size, whole.size());
                    const std::size_t stop = std::min<std::size_t>(start + page_size, whole.size());
                    const std::vector<std::string> want(whole.begin() + start, whole.begin() + stop);
                    EXPECT_EQ(texts_of(back->results), want) << c.why << ", page " << page << " of " << page_size;
                    EXPECT_EQ(back->hasMore, stop < whole.size()) << c.why << ", page " << page;
                    EXPECT_EQ(back->total, whole.size()) << c.why;
                    // The page answered by the search was read before the others and has to match
                    // the cache's version of it, whichever page the offset chose.
                    if (page == first_page) {
                        EXPECT_EQ(json::to_text(first->copy()), json::to_text(*back)) << c.why << ", the answer's page";
                    }
                }
            }
        }
    }
}

TEST_F(CompositeSearchTest, APhotoGoneSinceTheListingDropsOutOfItsPageAlone) {
    add_bulk(12, "A", "a");
    // Twelve rows in pages of five: 12 to 8, 7 to 3, then 2 and 1. Only the first page's rows have
    // been read when the deletion below happens.
    auto page = run(R"({"filters":[{"type":"camera","model":"A"}]})", 0, std::nullopt, 5);
    ASSERT_TRUE(page) << page.error().message;
    exec("DELETE FROM photos WHERE path IN ('/a/000006', '/a/000012')");  // page 0 was read at once
    EXPECT_EQ(paths(page->results).front(), "/a/000012") << "the answered page is as it was read";
    auto second = pages.page(page->searchId, 1);
    ASSERT_TRUE(second);
    // Page 1 comes back one short and is not topped up from page 2. The ids were fixed when the
    // list was published, so page borders and the total of 12 stay as they were.
    EXPECT_EQ(paths(second->results), (std::vector<std::string>{"/a/000007", "/a/000005", "/a/000004", "/a/000003"}));
    EXPECT_TRUE(second->hasMore);
    EXPECT_EQ(second->total, 12u);
    // A row that stops reading after publication costs only itself, unlike one met while the
    // search itself reads its page, which empties the list.
    exec("UPDATE photos SET width = 'wide' WHERE path = '/a/000001'");
    auto third = pages.page(page->searchId, 2);
    ASSERT_TRUE(third);
    EXPECT_EQ(paths(third->results), (std::vector<std::string>{"/a/000002"})) << "a row that does not read is left out";
}
