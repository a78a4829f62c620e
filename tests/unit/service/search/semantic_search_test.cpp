#include "service/search/search.hpp"

#include <atomic>
#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "common/cosine_vector.hpp"
#include "common/keyword_embeddings.hpp"
#include "common/result_paths.hpp"
#include "records/json_codec.hpp"
#include "unit/db/db_fixture.hpp"

using namespace qm;
using namespace qm::service;

namespace {

using qm_test::at_cosine;

// Photos get their vectors from the same helper, so the argument given for a photo is its cosine
// to this query.
std::vector<float> query_vector() { return at_cosine(1.0); }

// A keyword as a long query (more than ten characters): one embedding a run, never cached, so
// the counts below are the runs' own.
std::string long_query(const std::string& keyword) { return keyword + " (a long query)"; }

std::string path_of(int i) { return "/lib/p" + std::to_string(i) + ".jpg"; }

using qm_test::paths;

// Counts from 0 and leaves out `to`: ranks(20, 25) is photos 20 to 24, which hold ranks 21 to 25.
std::vector<std::string> ranks(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(path_of(i));
    return out;
}

}  // namespace

class SemanticSearchTest : public LibraryTest {
protected:
    // Photo i at cosine 1 - 0.05 i with the query: rank i + 1, every one above the threshold.
    void add_ranked(int n) {
        // Keep `n` small enough for the last photo to pass the 0.2 threshold. Photo 29 has cosine
        // -0.45 and similarity 0.275; photo 33 would have -0.65 and 0.175 and drop out of the
        // results.
        std::vector<db::PhotoRecord> batch;
        for (int i = 0; i < n; ++i) batch.push_back(photo(i, at_cosine(1.0 - 0.05 * i)));
        add_records(batch);
    }
    static db::PhotoRecord photo(int i, std::vector<float> v) {
        db::PhotoRecord r = vector_photo("img" + std::to_string(i), path_of(i), std::move(v));
        // Every photo gets a place, so a test can tell a place that was cleared from one that was
        // never there.
        r.meta.datetime = "2024-01-02 03:04:05";
        r.meta.camera = "Cam";
        r.meta.location = "Somewhere";
        r.meta.location_district = "District";
        return r;
    }
    Result<SearchPage> run(std::string keyword, std::uint64_t top_k, std::optional<std::uint64_t> offset = {},
                           std::optional<std::uint64_t> page_size = {}) {
        return engine.search({long_query(keyword), top_k, offset, page_size});
    }

    qm_test::KeywordEmbeddings embeddings{[](const std::string&) { return Result<std::vector<float>>(query_vector()); }};
    // These two are references into `embeddings` and must be declared after it. Assigning to
    // `embedder` changes what the next run gets without rebuilding the engine.
    std::atomic<int>& embeds = embeddings.calls;
    qm_test::KeywordEmbeddings::Answer& embedder = embeddings.answer;
    SearchPageCache pages;
    core::ManualClock clock;
    // Declared last because it is built from the members above, and so it is also destroyed before
    // them.
    SemanticSearch engine{facade, embeddings, pages, clock};
};

TEST_F(SemanticSearchTest, RanksMapsSimilarityDropsWeakMatchesAndPublishes) {
    std::vector<db::PhotoRecord> batch = {photo(0, at_cosine(1.0)), photo(1, at_cosine(0.0)),
                                          photo(2, at_cosine(-0.5)), photo(3, at_cosine(-0.75)),
                                          photo(4, at_cosine(-1.0))};
    ASSERT_TRUE(facade.add_photos(batch));
    auto page = run("sunset", 100);
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(paths(page->results), (std::vector<std::string>{path_of(0), path_of(1), path_of(2)}));
    const double expected[] = {1.0, 0.5, 0.25};  // (1 + cosine) / 2; 0.125 and 0 fall below 0.2
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(page->results[i].similarity, expected[i], 2e-3) << i;
    EXPECT_EQ(page->total, 3u);
    EXPECT_EQ(page->totalMatches, 3u);
    EXPECT_FALSE(page->capped);
    EXPECT_FALSE(page->hasMore);

    const auto& r = page->results[0];
    EXPECT_EQ(r.meta.datetime, "2024-01-02 03:04:05");
    EXPECT_EQ(r.meta.camera, "Cam");
    EXPECT_EQ(r.meta.width, 640u);
    EXPECT_EQ(r.meta.height, 480u);
    EXPECT_EQ(r.rating, 0);
    const auto text = json::to_text(r);
    // The stored photo has both place fields, so null here means that the search cleared them.
    EXPECT_NE(text.find(R"("location":null,"location_district":null)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("rating":0)"), std::string::npos) << text;

    // The reply and the page cache must agree on the id, or further pages of this search could not
    // be asked for.
    auto again = pages.page(page->searchId, 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(paths(again->results), paths(page->results));
}

TEST_F(SemanticSearchTest, OffsetSkipsRanksWithoutWideningTheCount) {
    add_ranked(30);
    struct Case { std::uint64_t top_k; std::optional<std::uint64_t> offset; std::vector<std::string> want; const char* why; };
    const Case cases[] = {
        {5, 20, ranks(20, 25), "topK 5 from rank 21 gives ranks 21-25"},
        {5, std::nullopt, ranks(0, 5), "no offset"},
        {50, 25, ranks(25, 30), "fewer photos than asked"},
        {5, 40, {}, "offset past the library"},
        {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), {},
         "largest topK and offset neither overflow nor fail"},
        {std::numeric_limits<std::uint64_t>::max(), 0, ranks(0, 30), "largest topK is cut to the cap"},
    };
    for (const auto& c : cases) {
        // A page size of 1000 puts the whole answer on the first page, so the paths compared are
        // all the hits and not a part of them.
        auto page = run("offset case", c.top_k, c.offset, 1000);
        ASSERT_TRUE(page) << c.why << ": " << page.error().message;
        EXPECT_EQ(paths(page->results), c.want) << c.why;
        // Goes past the thirty seconds for which replies are remembered, so each case is answered
        // by a run of its own.
        clock.advance(std::chrono::seconds(31));
    }
}

TEST_F(SemanticSearchTest, TopKZeroAsksNothingAndStillPublishes) {
    add_ranked(3);
    auto page = run("anything", 0);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->results.empty());
    EXPECT_EQ(page->total, 0u);
    // With no results wanted, the embedding is skipped. The empty list is still published, so the
    // id in the reply can be paged like any other.
    EXPECT_EQ(embeds, 0);
    EXPECT_TRUE(pages.page(page->searchId, 0));
}

// The one road from a text to ranked hits, shared by search and composite search.
TEST_F(SemanticSearchTest, TextVectorsAreTheRanksAfterTheOffsetWhateverTheCounts) {
    add_ranked(30);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    qm_test::KeywordEmbeddings embed{[](const std::string&) { return Result<std::vector<float>>(query_vector()); }};
    const std::string query = long_query("query");
    struct Case { std::uint64_t top_k, offset; std::vector<std::string> want; int embeds; const char* why; };
    // The library has to be asked for topK + offset hits, and that sum must saturate. Plain 64-bit
    // addition would turn the largest topK plus 1 into 0, and also 2 plus an offset of kMax - 1,
    // so the first of these would lose its 29 hits.
    const Case cases[] = {
        {10, 3, ranks(3, 13), 1, "asks for 13, answers ranks 4-13"},
        {kMax, 1, ranks(1, 30), 1, "largest topK with an offset saturates, never wraps to nothing"},
        {2, kMax - 1, {}, 1, "an offset near the top skips the whole library"},
        {kMax, kMax, {}, 1, "both at the top"},
        {0, 5, {}, 0, "topK 0 embeds and asks nothing"},
    };
    for (const auto& c : cases) {
        embed.calls = 0;
        auto hits = search_text_vectors(facade, embed, query, c.top_k, c.offset);
        ASSERT_TRUE(hits) << c.why << ": " << hits.error().message;
        EXPECT_EQ(paths(*hits), c.want) << c.why;
        EXPECT_EQ(embed.calls, c.embeds) << c.why;
    }

    auto best = search_text_vectors(facade, embed, query, 1, 0);
    ASSERT_TRUE(best && best->size() == 1u);
    const SearchResult& r = best->front();
    EXPECT_NEAR(r.similarity, 1.0, 2e-3);
    // This function returns hits before their places are cleared; the same photo found through
    // `run` has null in both fields.
    EXPECT_EQ(r.meta.location, "Somewhere") << "the place is the caller's to clear";
    EXPECT_EQ(r.meta.location_district, "District");
    EXPECT_EQ(r.meta.width, 640u);
    EXPECT_EQ(r.rating, 0) << "an unrated photo still has its rating";
}

TEST_F(SemanticSearchTest, RecentRepliesAnswerIdenticalRequestsAndStillPage) {
    add_ranked(12);
    auto first = run("cat", 10, std::nullopt, 4);
    ASSERT_TRUE(first);
    // An absent offset and an offset of 0 are the same request, so this must be answered from the
    // remembered reply.
    auto same = run("cat", 10, 0, 4);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->searchId, first->searchId);
    EXPECT_EQ(paths(same->results), paths(first->results));
    EXPECT_EQ(embeds, 1);

    // Another listing takes the page cache; the repeated reply's id pages its own list again.
    const auto other = pages.publish({}, 0, 100);
    auto hit = run("cat", 10, 0, 4);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->searchId, first->searchId);
    auto next = pages.page(first->searchId, 1);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(paths(next->results), ranks(4, 8));
    // Bringing back the remembered list replaces the other listing, since the page cache serves
    // one list at a time.
    EXPECT_FALSE(pages.page(other.first_page.searchId, 0));
    EXPECT_EQ(embeds, 1);

    // The keyword is compared as typed: the leading space makes it a new request, which embeds
    // again.
    EXPECT_TRUE(run(" cat", 10, 0, 4));  // a different keyword for the caches
    EXPECT_EQ(embeds, 2);

    // Exactly thirty seconds is already too old. The repeated request runs again and gets a new
    // id.
    clock.advance(std::chrono::milliseconds(30'000));
    auto later = run("cat", 10, 0, 4);
    ASSERT_TRUE(later);
    EXPECT_NE(later->searchId, first->searchId);
    EXPECT_EQ(embeds, 3);
}

TEST_F(SemanticSearchTest, AbsentZeroAndHundredPageSizeAreOneRequest) {
    add_ranked(3);
    auto absent = run("dog", 10);
    ASSERT_TRUE(absent);
    // Size 0 and size 100 must be compared as the size they stand for, not as given; otherwise
    // each form would embed anew.
    for (std::optional<std::uint64_t> size : {std::optional<std::uint64_t>(0), std::optional<std::uint64_t>(100)}) {
        auto page = run("dog", 10, std::nullopt, size);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->searchId, absent->searchId);
    }
    EXPECT_EQ(embeds, 1);
    auto next = pages.page(absent->searchId, 1);  // paging a zero-sized request goes by the default
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->results.empty());
}

TEST_F(SemanticSearchTest, NinthNewerSearchPushesTheFirstOut) {
    add_ranked(3);
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(run("q" + std::to_string(i), 10));
    EXPECT_EQ(embeds, 9);
    // The clock stands still, so only the number of searches can push a reply out. After q0 to q8,
    // the latest is still remembered, while q0, with eight newer ones behind it, has to run again
    // and brings the count to 10.
    ASSERT_TRUE(run("q8", 10));
    EXPECT_EQ(embeds, 9);
    ASSERT_TRUE(run("q0", 10));
    EXPECT_EQ(embeds, 10);
}

TEST_F(SemanticSearchTest, FailuresPassTheTextAndAreNotRemembered) {
    add_ranked(3);
    auto kept = run("before", 10);
    ASSERT_TRUE(kept);
    embedder = [](const std::string&) -> Result<std::vector<float>> { return fail_text("AI 引擎未就绪"); };
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto failed = run("broken", 10);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, "AI 引擎未就绪");
    }
    // One embedding for "before" and two for "broken": had the failure been remembered, the second
    // attempt would have left the count at 2.
    EXPECT_EQ(embeds, 3);  // the failure ran again
    EXPECT_TRUE(pages.page(kept->searchId, 0));  // the previous list stays

    // The embedding itself succeeds here, but a vector of three numbers does not fit the
    // library's, so the error arises after the embedding step.
    embedder = [](const std::string&) { return Result<std::vector<float>>(std::vector<float>(3, 1.0f)); };
    auto wrong = run("short vector", 10);
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().message.find("维度"), std::string::npos) << wrong.error().message;
}

TEST_F(SemanticSearchTest, ConcurrentIdenticalRequestsShareOneRun) {
    add_ranked(5);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> entered;
    embedder = [&, gate](const std::string&) {
        // A promise can be set only once, so a second run entering here would throw as well as
        // raise the count.
        entered.set_value();
        gate.wait();
        return Result<std::vector<float>>(query_vector());
    };
    auto leader = std::async(std::launch::async, [&] { return run("shared", 10); });
    // Waiting until the first request is inside the embedder makes sure that it leads and the
    // second one follows.
    entered.get_future().wait();
    auto follower = std::async(std::launch::async, [&] { return run("shared", 10); });
    // The sleep makes the overlap likely but does not prove it. A follower arriving after the
    // release would find the remembered reply, with the same id and still one embedding.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the follower reach its wait
    release.set_value();
    auto a = leader.get();
    auto b = follower.get();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->searchId, b->searchId);
    EXPECT_EQ(embeds, 1);
}

TEST_F(SemanticSearchTest, AFollowerOfAFailedRunGetsTheSameText) {
    add_ranked(2);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> entered;
    std::atomic<bool> first{true};
    embedder = [&, gate](const std::string&) -> Result<std::vector<float>> {
        // Only the first call signals and waits. Failures are not remembered, so a follower
        // arriving late runs by itself; without this guard it would set the promise a second time.
        if (first.exchange(false)) {
            entered.set_value();
            gate.wait();
        }
        return fail_text("engine busy");
    };
    auto leader = std::async(std::launch::async, [&] { return run("fails", 10); });
    entered.get_future().wait();
    auto follower = std::async(std::launch::async, [&] { return run("fails", 10); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release.set_value();
    for (auto* f : {&leader, &follower}) {
        auto r = f->get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "engine busy");
    }
}

// While vectors are made again for a new model, photos not yet done cannot match: every answer
// says so (a remembered reply as well), in the key added after the page's others.
TEST_F(SemanticSearchTest, AnswersSayTheyAreIncompleteWhileVectorsAreMadeAgain) {
    add_ranked(3);
    auto before = run("remade", 10);
    ASSERT_TRUE(before) << before.error().message;
    EXPECT_FALSE(before->incomplete);

    ASSERT_TRUE(facade.remake_vectors("another model"));
    // Only photo 0 gets its vector again, so the other two cannot match until theirs are made.
    std::vector<db::PhotoRecord> first{photo(0, at_cosine(1.0))};
    ASSERT_TRUE(facade.add_photos(first));
    // The first keyword was already answered before the vectors were dropped and the second is
    // new, so both a repeated and a fresh request must carry the flag.
    for (const char* keyword : {"remade", "remade again"}) {
        SCOPED_TRACE(keyword);
        auto during = run(keyword, 10);
        ASSERT_TRUE(during) << during.error().message;
        EXPECT_TRUE(during->incomplete);
        const std::string text = json::to_text(*during);
        // Checking the end of the text fixes the place of the new key: it follows the keys that
        // were there before.
        EXPECT_TRUE(text.ends_with(R"("capped":false,"incomplete":true})")) << text;
    }
    auto fresh = run("remade again", 10);
    EXPECT_EQ(paths(fresh->results), std::vector<std::string>{path_of(0)}) << "only the photo made again matches";

    ASSERT_TRUE(facade.finish_remaking_vectors());
    // The same request has now given false, true and false again, so the flag must follow the
    // state of the library at the time of the answer and not be stored with a reply.
    EXPECT_FALSE(run("remade", 10)->incomplete);
}
