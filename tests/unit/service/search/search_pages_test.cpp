/*
 * Checks how a result list is cut into pages and how the page cache serves them. Publishing a list
 * makes it the current one, gives it a new id and returns its first page; later pages are asked
 * for by that id and fail once another list has taken its place, unless the old list is restored.
 * A list can be published as copied results, as a shared list, or as pending results whose views
 * are made when read. The tests hold the three forms to the same pages and the same JSON.
 */
#include "service/search/search_pages.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "common/result_paths.hpp"
#include "records/json_codec.hpp"

using namespace qm;
using namespace qm::service;

namespace {

// The path carries the index, so comparing paths shows which positions a page covers and in what
// order.
std::vector<SearchResult> numbered(std::size_t n) {
    std::vector<SearchResult> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i].path = "/p" + std::to_string(i);
    return out;
}

using qm_test::paths;

}  // namespace

TEST(SlicePage, PagesOfAListIncludingEdges) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const auto list = numbered(250);
    struct Case { std::uint64_t page, size; std::size_t first, count; bool more; const char* why; };
    // A page starts at page * size. For the largest page index, plain 64-bit arithmetic would give
    // a start of 2^64 - 100 and an end that wraps to 0, which would look as if more followed; the
    // answer has to be an empty page with nothing after it. With 250 items and size 100, page 2
    // covers 200 to 249 and page 3 would start at 300.
    const Case cases[] = {
        {0, 100, 0, 100, true, "first page"},
        {2, 100, 200, 50, false, "last, partial page"},
        {3, 100, 0, 0, false, "past the end"},
        {0, 250, 0, 250, false, "exactly the list"},
        {0, 0, 0, 0, true, "page size 0 gives nothing but more follows"},
        {kMax, 100, 0, 0, false, "page index overflowing the start"},
        {0, kMax, 0, 250, false, "page size overflowing the end"},
        {1, kMax, 0, 0, false, "start beyond the list, end saturates"},
    };
    for (const auto& c : cases) {
        const auto s = slice_results_page(list, c.page, c.size);
        ASSERT_EQ(s.items.size(), c.count) << c.why;
        // An empty page has no front element to read, so `first` means nothing in cases with a
        // count of 0.
        if (c.count > 0) {
            EXPECT_EQ(s.items.front().path, "/p" + std::to_string(c.first)) << c.why;
        }
        EXPECT_EQ(s.has_more, c.more) << c.why;
    }
    // Size 0 reports more only when there are items left: here the end, 0, is also the length of
    // the list.
    EXPECT_FALSE(slice_results_page({}, 0, 0).has_more);
}

// Size 0 taken as it stands gives an empty page with more to follow, as the slice cases show, so a
// reader going on until nothing is left would make no progress.
TEST(SlicePage, ZeroOrAbsentPageSizeMeansTheDefault) {
    EXPECT_EQ(page_size_or_default(std::nullopt), 100u);
    EXPECT_EQ(page_size_or_default(0), 100u);
    EXPECT_EQ(page_size_or_default(7), 7u);
}

TEST(SearchPageCache, OnlyTheLastPublishedListPages) {
    SearchPageCache cache;
    auto none = cache.page(1, 0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "No search cache available");

    // Ten results in pages of 5 leave a second page to ask for, which the restored list needs
    // further down.
    const auto first = cache.publish(numbered(10), 10, 5);
    const auto second = cache.publish(numbered(3), 3, 100);
    EXPECT_GT(second.first_page.searchId, first.first_page.searchId);
    auto stale = cache.page(first.first_page.searchId, 1);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message, "Search cache expired (new search issued)");
    // An id that was never given out gets the same text as a replaced one: the answer only tells
    // the current list from everything else.
    auto never = cache.page(second.first_page.searchId + 1000, 0);
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().message, "Search cache expired (new search issued)");
    // Page 1 of three results at size 100 lies past the end, yet it succeeds, because the id is
    // current.
    EXPECT_TRUE(cache.page(second.first_page.searchId, 1));

    cache.restore(first.list);  // a remembered reply brings its list back under its own id
    // The page size comes back with the list: at 5 a page, page 1 starts at /p5. With the second
    // list's size of 100 it would be empty.
    auto again = cache.page(first.first_page.searchId, 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(paths(again->results), (std::vector<std::string>{"/p5", "/p6", "/p7", "/p8", "/p9"}));
}

TEST(SearchPageCache, FurtherPagesContinueTheFirstPageSize) {
    SearchPageCache cache;
    const auto pub = cache.publish(numbered(700), 12'000, 300);
    const auto& first = pub.first_page;
    EXPECT_EQ(first.results.size(), 300u);
    EXPECT_TRUE(first.hasMore);
    // `total` is the length of the list, while `totalMatches` is the number handed in by the
    // publisher. 700 is less than 12,000, so the list counts as capped, and later pages must say
    // so too.
    EXPECT_EQ(first.total, 700u);
    EXPECT_EQ(first.totalMatches, 12'000u);
    EXPECT_TRUE(first.capped);

    std::vector<std::string> seen = paths(first.results);
    // Page 1 gives results 300 to 599 and page 2 gives 600 to 699. Only `hasMore` ends the loop,
    // so it has to turn false on the last partial page.
    for (std::uint64_t p = 1;; ++p) {
        auto page = cache.page(first.searchId, p);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->searchId, first.searchId);
        EXPECT_EQ(page->total, 700u);
        EXPECT_TRUE(page->capped);
        for (auto& s : paths(page->results)) seen.push_back(s);
        if (!page->hasMore) break;
    }
    EXPECT_EQ(seen, paths(numbered(700)));  // each result once, in order
    EXPECT_EQ(paths(cache.page(first.searchId, 0)->results), paths(first.results));
}

TEST(SearchPageCache, AnEmptyListStillPages) {
    SearchPageCache cache;
    const auto pub = cache.publish({}, 0, 100);
    EXPECT_FALSE(pub.first_page.hasMore);
    EXPECT_FALSE(pub.first_page.capped);
    // An empty list that was published is still a current list, so a page far beyond its end is an
    // empty success and not the "no cache" error.
    auto page = cache.page(pub.first_page.searchId, 4);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->results.empty());
    EXPECT_FALSE(page->hasMore);
}

TEST(SearchPageCache, ASharedFirstPageIsWrittenAsTheCopiedOne) {
    struct Case { std::size_t n; std::uint64_t matches, page_size, first; const char* why; };
    const Case cases[] = {
        {0, 0, 100, 0, "empty list"},
        {3, 3, 100, 0, "the whole list in the first page"},
        {250, 900, 100, 0, "first of several pages, capped"},
        {250, 250, 100, 2, "a listing starting further in: the partial last page"},
        {250, 250, 100, 5, "a page beyond the end"},
    };
    for (const auto& c : cases) {
        auto list = numbered(c.n);
        for (std::size_t i = 0; i < list.size(); ++i) {  // every kind of member, absent ones too
            list[i].similarity = 0.25 * static_cast<double>(i % 5);
            if (i % 2 == 0) list[i].meta.datetime = "2024-05-01 10:00:00";
            list[i].meta.location = i % 3 == 0 ? "杭州" : "a\"b";
            if (i % 4 == 1) list[i].meta.width = 4000;
            list[i].rating = -static_cast<std::int32_t>(i % 3);
        }
        // Two caches, so that neither publication replaces the other's list while both are
        // compared.
        SearchPageCache copied, shared;
        const auto want = copied.publish(list, c.matches, c.page_size, c.first).first_page;
        const SharedPage got = shared.publish_shared(list, c.matches, c.page_size, c.first);
        SearchPage same = want;
        same.searchId = got.searchId;  // each publication takes its own id
        EXPECT_EQ(got.copy(), same) << c.why;
        EXPECT_EQ(json::to_text(got), json::to_text(same)) << c.why;
        EXPECT_EQ(json::to_value(got), json::to_value(same)) << c.why;
        auto again = shared.page(got.searchId, c.first);
        ASSERT_TRUE(again) << c.why;
        EXPECT_EQ(*again, got.copy()) << c.why;
        shared.publish({}, 0, 100);
        EXPECT_EQ(got.copy(), same) << "a newer publication leaves the page's list alive: " << c.why;
    }
}

TEST(SearchPageCache, APendingListPagesAsItsResults) {
    struct Case { std::size_t n; std::uint64_t page_size; std::uint64_t first; const char* why; };
    const Case cases[] = {
        {0, 100, 0, "an empty list"},
        {60, 100, 0, "one page holds every hit"},
        {250, 100, 0, "a first page with more behind it"},
        {250, 100, 2, "a listing starting further in: the partial last page"},
        {250, 100, 5, "a page beyond the end"},
    };
    for (const auto& c : cases) {
        auto list = numbered(c.n);
        for (std::size_t i = 0; i < list.size(); ++i) {  // every kind of member, absent ones too
            // The tiny term makes each similarity distinct, 0.5 + 7e-9 for result 7, so rounding
            // on the way to the text would show.
            list[i].similarity = 0.25 * static_cast<double>(i % 5) + 1e-9 * static_cast<double>(i);
            if (i % 2 == 0) list[i].meta.datetime = "2024-05-01 10:00:00";
            list[i].meta.location = i % 3 == 0 ? "杭州" : "a\"b";
            if (i % 4 == 1) list[i].meta.width = 4000;
            // Result 10 gets a rating of 0 and result 0 gets none, so a present zero and an absent
            // value both occur.
            if (i % 3 == 1) list[i].rating = static_cast<std::int32_t>(i % 5);
        }
        auto owner = std::make_shared<const std::vector<SearchResult>>(list);
        std::vector<SearchResultView> views;
        for (const auto& r : *owner) views.push_back(view_of(r));
        // The same list with its views made on demand, counted: what is read back makes only itself.
        auto viewed = std::make_shared<std::size_t>(0);
        const std::vector<SearchResult>* rows = owner.get();
        // The callback holds only a bare pointer to the rows. Passing `owner` along keeps them
        // alive for as long as views may still be made.
        auto on_demand = std::make_shared<const PendingResults>(
            c.n, [rows, viewed](std::size_t i) { return ++*viewed, view_of((*rows)[i]); }, owner);
        SearchPageCache lazy;
        const SharedPage got_lazy = lazy.publish_pending(on_demand, c.n, c.page_size, c.first);
        const std::size_t first = got_lazy.results.size();
        EXPECT_EQ(*viewed, 0u) << "publication makes no view: " << c.why;

        SearchPageCache made, pending;
        const SharedPage want = made.publish_shared(list, c.n, c.page_size, c.first);
        const SharedPage got =
            pending.publish_pending(std::make_shared<const PendingResults>(std::move(views), owner), c.n,
                                    c.page_size, c.first);
        // Every page read back is the page of the list made whole; `viewed`: only its own views made.
        const auto pages_match = [&](const SearchPageCache& cache, std::uint64_t id, const char* form,
                                     std::size_t* viewed_now) {
            for (std::uint64_t page = 0; page < 4; ++page) {
                // The count starts again for each page; otherwise views made for earlier pages
                // would be counted in this one.
                if (viewed_now) *viewed_now = 0;
                auto back = cache.page(id, page);
                auto of_results = made.page(want.searchId, page);
                ASSERT_TRUE(back && of_results) << form << ": " << c.why;
                EXPECT_EQ(back->results, of_results->results) << form << ", page " << page << ": " << c.why;
                EXPECT_EQ(back->hasMore, of_results->hasMore) << form << ", page " << page << ": " << c.why;
                if (viewed_now)
                    EXPECT_EQ(*viewed_now, back->results.size()) << "page " << page << " makes only itself: " << c.why;
            }
        };
        SearchPage same = want.copy();
        same.searchId = got_lazy.searchId;
        EXPECT_EQ(json::to_text(got_lazy), json::to_text(same)) << "made on demand: " << c.why;
        // Writing the text makes each view of the page once: 100 for a full first page, 50 for the
        // partial page 2, none beyond the end.
        EXPECT_EQ(*viewed, first) << "the answer views its own page alone: " << c.why;
        pages_match(lazy, got_lazy.searchId, "made on demand", viewed.get());

        same.searchId = got.searchId;  // each publication takes its own id
        // The order matters here: the text is written from the views first, then `copy()` makes
        // the results, and the text is written again to check that this changed nothing.
        EXPECT_EQ(json::to_text(got), json::to_text(same)) << "written from its views: " << c.why;
        EXPECT_EQ(got.results.size(), want.results.size()) << c.why;
        EXPECT_EQ(got.copy(), same) << "made into results: " << c.why;
        EXPECT_EQ(json::to_text(got), json::to_text(same)) << "written once made: " << c.why;
        pages_match(pending, got.searchId, "views given whole", nullptr);
        pending.publish({}, 0, 100);
        EXPECT_EQ(got.copy(), same) << "a newer publication leaves the page's list alive: " << c.why;
    }
}
