/*
 * Checks how photos are found by file name when no embedding model is available. The first tests
 * cover the word rules on plain strings: how a query is split and folded, and what counts as a
 * match. The fixture then seeds photos without vectors and an embedder that fails on every call,
 * so a search that succeeds must have gone through the name fallback. Semantic and composite
 * search are both run that way, and then with the model reported ready, when the embedder's error
 * must come through again.
 */
#include "service/search/name_search.hpp"

#include <gtest/gtest.h>

#include "common/keyword_embeddings.hpp"
#include "common/result_paths.hpp"
#include "db/ocr_rows.hpp"
#include "db/photo_lookup.hpp"
#include "records/json_codec.hpp"
#include "service/search/composite_search.hpp"
#include "service/search/search.hpp"
#include "unit/db/db_fixture.hpp"

using namespace qm;
using namespace qm::service;

TEST(NameSearchWords, QueriesSplitAtWhiteSpaceAndFoldCase) {
    struct Case { const char* query; std::vector<std::string> words; const char* why; };
    // U+3000 is the ideographic space, which an ASCII-only split would leave glued to the words.
    // Plain lower-casing would keep ß, so STRASSE and Straße meet only through full case folding.
    const Case cases[] = {
        {"sunset", {"sunset"}, "one word"},
        {"  Sunset\tBEACH\u3000夜景 ", {"sunset", "beach", "夜景"}, "Unicode white space splits and trims"},
        {"STRASSE", {"strasse"}, "folding"},
        {"Straße", {"strasse"}, "full folding: ß folds to ss"},
        {" \u3000\t", {}, "blank"},
        {"", {}, "empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(name_query_words(c.query), c.words) << c.why;
}

TEST(NameSearchWords, OnlyTheFileNameMatchesAndEveryWordMustBeThere) {
    struct Case { const char* path; const char* query; bool matches; const char* why; };
    // Matching is by substring within the part after the last slash, with each query word tested
    // on its own. An empty word list has to be refused explicitly, since "every word is present"
    // would otherwise hold for any name.
    const Case cases[] = {
        {"/photos/Sunset_Beach.JPG", "sunset", true, "case folded"},
        {"/photos/Sunset_Beach.JPG", "beach sunset", true, "every word, any order"},
        {"/photos/Sunset_Beach.JPG", "sunset dog", false, "one word missing"},
        {"/sunset trip/IMG_0001.jpg", "sunset", false, "a folder's name is not the file's"},
        {"/a/西湖夜景.png", "夜景", true, "ideographs"},
        {"/a/Große_Straße.jpg", "STRASSE", true, "folded on both sides"},
        {"no_slash.jpg", "slash", true, "a bare name"},
        {"/a/photo.jpg", "", false, "no words match nothing"},
        {"/a/100%_b.jpg", "%_", true, "wildcard characters are plain text"},
        {"/a/100x_b.jpg", "%_", false, "and match only themselves"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(file_name_matches(c.path, name_query_words(c.query)), c.matches) << c.why;
}

class NameSearchTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // Light rows, as an indexing run without a CLIP model leaves them: no vector at all.
        exec("INSERT INTO photos (image_id, path, datetime, camera, width, height, has_embedding) VALUES "
             "('1', '/lib/sunset_beach.jpg', '2023-05-01 18:00:00', 'Alpha', 1024, 768, 0),"
             "('2', '/lib/Sunset_hill.jpg', '2024-06-01 19:00:00', 'Beta', 1024, 768, 0),"
             "('3', '/lib/forest.jpg', '2022-01-01 10:00:00', 'Alpha', 1024, 768, 0),"
             "('4', '/lib/sunset/receipt.jpg', '', 'Beta', 1024, 768, 0),"
             "('5', '/lib/old_sunset.jpg', '', 'Alpha', 1024, 768, 0)");
        // The file is named receipt.jpg and only its folder says sunset, so a hit on this photo
        // can come only from the recognised text. The capitals also test folding on that side.
        const TextLine line{"SUNSET cafe invoice", 0.9f};
        ASSERT_TRUE(db::replace_photo_texts(*db, "/lib/sunset/receipt.jpg", std::span<const TextLine>(&line, 1)));
    }

    // Both callables read the fixture when a search runs, not when the fallback is set. Flipping
    // model_ready therefore changes the behaviour of an engine that already exists.
    NameFallback no_model() {
        return NameFallback{[this] { return model_ready; }, [this] { return db.get(); }};
    }

    bool model_ready = false;
    // Fails for each keyword and counts its calls, so a test can tell an embedder that was skipped
    // from one that was asked and failed.
    qm_test::KeywordEmbeddings failing{
        [](const std::string& k) -> Result<ml::Embedding> { return fail("无法解析搜索关键词 '{}'", k); }};
    SearchPageCache pages;
    core::ManualClock clock;
};

TEST_F(NameSearchTest, PathsComeNewestFirstUndatedLast) {
    auto all = db::get_paths_newest_first(*db);
    ASSERT_TRUE(all) << all.error().message;
    // The two undated photos come in path order, not insertion order: /lib/old_sunset.jpg was
    // inserted after the receipt.
    EXPECT_EQ(*all, (std::vector<std::string>{"/lib/Sunset_hill.jpg", "/lib/sunset_beach.jpg", "/lib/forest.jpg",
                                              "/lib/old_sunset.jpg", "/lib/sunset/receipt.jpg"}));
}

TEST_F(NameSearchTest, MatchesByNameAndWhereAskedByRecognisedText) {
    struct Case { const char* query; std::size_t limit; bool text; std::vector<std::string> want; const char* why; };
    // The limit applies after sorting: of the three names holding sunset, a limit of 2 keeps those
    // from 2024 and 2023 and drops the undated one.
    const Case cases[] = {
        {"sunset", 100, false, {"/lib/Sunset_hill.jpg", "/lib/sunset_beach.jpg", "/lib/old_sunset.jpg"},
         "file names only, newest first; the folder named sunset does not count"},
        {"sunset", 100, true,
         {"/lib/Sunset_hill.jpg", "/lib/sunset_beach.jpg", "/lib/old_sunset.jpg", "/lib/sunset/receipt.jpg"},
         "with the recognised text, in the same order"},
        {"invoice", 100, true, {"/lib/sunset/receipt.jpg"}, "recognised text alone"},
        {"invoice", 100, false, {}, "not asked for"},
        {"sunset", 2, false, {"/lib/Sunset_hill.jpg", "/lib/sunset_beach.jpg"}, "the limit cuts the newest"},
        {"  ", 100, true, {}, "a blank query matches nothing"},
    };
    for (const auto& c : cases) {
        auto got = paths_matching_name(db.get(), c.query, c.limit, c.text);
        ASSERT_TRUE(got) << c.why << ": " << got.error().message;
        EXPECT_EQ(*got, c.want) << c.why;
    }
    // A closed database is an error here, unlike a blank query, which is a valid request with no
    // results.
    auto closed = paths_matching_name(nullptr, "sunset", 10, false);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, "DB 未初始化");
}

// The road of a library indexed without models: no vector exists, the embedder can only fail.
TEST_F(NameSearchTest, WithoutAModelSearchAnswersByFileNameAndKeepsNoRecentReply) {
    SemanticSearch engine{facade, failing, pages, clock};
    auto before = engine.search({"sunset", 10000, std::nullopt, 2});
    ASSERT_FALSE(before) << "no fallback set: the embedder's text as before";
    EXPECT_EQ(before.error().message, "无法解析搜索关键词 'sunset'");

    engine.set_name_fallback(no_model());
    // The search before the fallback was set has already called the embedder, so the count
    // restarts for the check below.
    failing.calls = 0;
    auto page = engine.search({"sunset", 10000, std::nullopt, 2});
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(failing.calls.load(), 0) << "nothing to embed with";
    EXPECT_EQ(qm_test::paths(page->results), (std::vector<std::string>{"/lib/Sunset_hill.jpg", "/lib/sunset_beach.jpg"}));
    EXPECT_EQ(page->total, 3u);
    EXPECT_EQ(page->totalMatches, 3u);
    EXPECT_TRUE(page->hasMore);
    // A name either matches or does not, so each result carries the full similarity and the order
    // comes from the capture dates.
    EXPECT_EQ(page->results[0].similarity, 1.0);
    EXPECT_EQ(page->results[0].meta.camera, "Beta");
    // The name listing is published like any other: three matches at page size 2 leave one for
    // page 1, reached through the search id.
    auto next = pages.page(page->searchId, 1);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(qm_test::paths(next->results), (std::vector<std::string>{"/lib/old_sunset.jpg"}));

    // Of the three matches the offset drops the newest, /lib/Sunset_hill.jpg, and both remaining
    // ones fit on the page.
    auto skipped = engine.search({"sunset", 10000, 1, 100});
    ASSERT_TRUE(skipped);
    EXPECT_EQ(qm_test::paths(skipped->results), (std::vector<std::string>{"/lib/sunset_beach.jpg", "/lib/old_sunset.jpg"}))
        << "the offset skips ranks";
    // No matching name gives an empty page, not the embedder's error.
    auto none = engine.search({"mountain", 10000, std::nullopt, 100});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->results.empty());
    EXPECT_EQ(none->total, 0u);

    // Once the model is up the same request ranks by meaning again: no file-name reply was kept.
    model_ready = true;
    // This repeats a request that succeeded above. Had that reply been kept, it would succeed
    // again; the failure shows that the engine went to the embedder.
    auto later = engine.search({"sunset", 10000, std::nullopt, 2});
    ASSERT_FALSE(later);
    EXPECT_GT(failing.calls.load(), 0) << "the query is embedded again";
}

TEST_F(NameSearchTest, WithoutAModelCompositeMatchesNamesAndTextsWithinTheFilters) {
    // The database and the store are passed as callables, as in the fallback, so the engine asks
    // for them when it needs them.
    CompositeSearch engine{facade, [this] { return db.get(); }, [this] { return store; }, failing, pages, clock};
    engine.set_name_fallback(no_model());
    // The lambda returns the search result, and gtest's ASSERT macros work only in functions
    // returning void, hence the EXPECT checks.
    auto run = [&](std::string_view q) {
        auto v = json::parse_value(q);
        EXPECT_TRUE(v);
        auto query = composite_query_from_value(*v);
        EXPECT_TRUE(query) << q;
        return engine.search({*query, 10000, std::nullopt, 100});
    };
    struct Case { const char* query; std::vector<std::string> want; const char* why; };
    // The Beta filter leaves photos 2 and 4, one matching by name and one by text. The 2023 range
    // keeps only photo 1, since photo 2 is from 2024 and the other two matches have no date. Alpha
    // alone lists photos 1, 3 and 5, newest first, with no name test at all.
    const Case cases[] = {
        {R"({"semantic":"sunset"})",
         {"/lib/Sunset_hill.jpg", "/lib/sunset_beach.jpg", "/lib/old_sunset.jpg", "/lib/sunset/receipt.jpg"},
         "a text alone: names and recognised text"},
        {R"({"semantic":"sunset","filters":[{"type":"camera","model":"Beta"}]})",
         {"/lib/Sunset_hill.jpg", "/lib/sunset/receipt.jpg"}, "the filters still hold"},
        {R"({"semantic":"sunset","filters":[{"type":"date_range","start":"2023-01","end":"2023-12"}]})",
         {"/lib/sunset_beach.jpg"}, "a date range"},
        {R"({"filters":[{"type":"camera","model":"Alpha"}]})",
         {"/lib/sunset_beach.jpg", "/lib/forest.jpg", "/lib/old_sunset.jpg"}, "filters alone list as ever"},
    };
    for (const auto& c : cases) {
        auto page = run(c.query);
        ASSERT_TRUE(page) << c.why << ": " << page.error().message;
        EXPECT_EQ(qm_test::paths(page->results), c.want) << c.why;
        EXPECT_EQ(page->totalMatches, c.want.size()) << c.why;
    }
    // Covers all four queries at once, including the one with filters only.
    EXPECT_EQ(failing.calls.load(), 0);
    model_ready = true;
    // The same query gave two photos above. With a model present a failed embedding must be
    // reported, not hidden behind name matches.
    auto ready = run(R"({"semantic":"sunset","filters":[{"type":"camera","model":"Beta"}]})");
    ASSERT_FALSE(ready) << "with a model the embedder's error stands";
    EXPECT_EQ(ready.error().message, "无法解析搜索关键词 'sunset'");
}
