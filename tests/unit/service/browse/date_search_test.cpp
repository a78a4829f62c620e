/*
 * Checks the search by date, the page cache behind it, the timeline and calendar counts, and which
 * paths may be given a rating. A search publishes its result in the fixture's cache and answers
 * with the first page; the searchId in that answer fetches further pages from the cache. The rows
 * of SetUp sit on the edges of the windows: the last second of a year, the first second of the
 * next, an empty date and one of seven characters.
 */
#include <gtest/gtest.h>

#include <map>

#include "common/result_paths.hpp"

#include "records/json_codec.hpp"
#include "service/browse/date_search.hpp"
#include "service/browse/ratings.hpp"
#include "service/search/result_lists.hpp"
#include "unit/db/db_fixture.hpp"

using namespace qm;
using namespace qm::service;
using qm_test::paths;

class DateSearchTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        exec(R"(
            INSERT INTO photos (image_id, path, datetime) VALUES
                ('1', '/a.jpg', '2023-05-09 10:00:00'), ('2', '/b.jpg', '2023-05-05 09:00:00'),
                ('3', '/c.jpg', '2023-05-15 08:00:00'), ('4', '/d.jpg', '2023-12-31 23:59:59'),
                ('5', '/e.jpg', '2024-01-01 00:00:00'), ('6', '/f.jpg', ''), ('7', '/g.jpg', '2022-07');
        )");
    }
    Result<SharedPage> by_date(std::string year, std::optional<std::string> month = {},
                               std::optional<std::string> day = {}, std::optional<std::uint64_t> page_size = {}) {
        return search_by_date(db.get(), {std::move(year), std::move(month), std::move(day), {}, {}, page_size}, pages);
    }
    // One cache for all searches of a test, so an earlier searchId can still be asked for after
    // later calls, whether they succeed or are refused.
    SearchPageCache pages;
};

TEST_F(DateSearchTest, WindowsOfAYearAMonthAndADay) {
    struct Case { std::string year; std::optional<std::string> month, day; std::vector<std::string> want; const char* why; };
    // The year window takes /d.jpg at 23:59:59 on 31 December and leaves out /e.jpg one second
    // later. A part of 00 is well formed and merely matches nothing, whereas a one-digit month is
    // an error, as BadPartsFailAndPublishNothing shows.
    const Case cases[] = {
        {"2023", {}, {}, {"/d.jpg", "/c.jpg", "/a.jpg", "/b.jpg"}, "the year, newest first"},
        {"2023", "12", {}, {"/d.jpg"}, "December ends before next January"},
        {"2023", "05", "09", {"/a.jpg"}, "one day"},
        {"2023", "05", "05", {"/b.jpg"}, "day 05 is not day 15"},
        {"2023", {}, "05", {"/d.jpg", "/c.jpg", "/a.jpg", "/b.jpg"}, "a day without a month is the year"},
        {"2023", "00", {}, {}, "month 00 names nothing"},
        {"2023", "05", "00", {}, "day 00 names nothing"},
    };
    // Starting from 0 makes the first check demand an id above 0; each later id must exceed the
    // one before.
    std::uint64_t last_id = 0;
    for (const auto& c : cases) {
        auto page = by_date(c.year, c.month, c.day);
        ASSERT_TRUE(page) << page.error().message;
        EXPECT_EQ(paths(page->results), c.want) << c.why;
        EXPECT_EQ(page->total, c.want.size()) << c.why;
        EXPECT_GT(page->searchId, last_id) << "every search takes a new id, also when empty: " << c.why;
        last_id = page->searchId;
        for (const auto& r : page->results) EXPECT_EQ(r.similarity, 1.0);
    }
}

TEST_F(DateSearchTest, PagesThroughTheCache) {
    auto first = by_date("2023", {}, {}, 3);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->results.size(), 3u);
    EXPECT_TRUE(first->hasMore);
    EXPECT_FALSE(first->capped);
    // Pages count from 0. The first answer was page 0 with three of the four photos of 2023, which
    // leaves the oldest, /b.jpg, for page 1.
    auto rest = pages.page(first->searchId, 1);
    ASSERT_TRUE(rest);
    EXPECT_EQ(paths(rest->results), std::vector<std::string>{"/b.jpg"});
    EXPECT_FALSE(rest->hasMore);
    auto zero = by_date("2023", {}, {}, 0);
    ASSERT_TRUE(zero);
    EXPECT_FALSE(zero->results.empty()) << "page size 0 is the default size, never an endless empty page";
}

TEST_F(DateSearchTest, BadPartsFailAndPublishNothing) {
    auto kept = by_date("2023");
    ASSERT_TRUE(kept);
    struct Case { std::string year; std::optional<std::string> month, day; std::string error; };
    // A year is exactly four ASCII digits; the full-width ones are three bytes each in UTF-8.
    // Where month and day are both bad, 5 and x, the error names the month.
    const Case cases[] = {
        {"23", {}, {}, "Invalid year: 23"},
        {"20231", {}, {}, "Invalid year: 20231"},
        {"２０23", {}, {}, "Invalid year: ２０23"},
        {"2023", "5", {}, "Invalid month/day: 5"},
        {"2023", "5", "x", "Invalid month/day: 5"},
        {"2023", "05", "1a", "Invalid month/day: 1a"},
    };
    for (const auto& c : cases) {
        auto page = by_date(c.year, c.month, c.day);
        ASSERT_FALSE(page) << c.error;
        EXPECT_EQ(page.error().message, c.error);
    }
    EXPECT_TRUE(pages.page(kept->searchId, 0)) << "a refused call leaves the cache as it was";
    EXPECT_EQ(search_by_date(nullptr, {"2023", {}, {}, {}, {}, {}}, pages).error().message, "relational_db 未初始化");
    EXPECT_EQ(timeline(nullptr).error().message, "relational_db 未初始化");
    EXPECT_EQ(photo_dates(nullptr).error().message, "relational_db 未初始化");
}

TEST_F(DateSearchTest, TimelineAndCalendarCountTexts) {
    auto tl = timeline(db.get());
    ASSERT_TRUE(tl) << tl.error().message;
    // /f.jpg has no date and is counted nowhere. /g.jpg has a year and a month, enough for this
    // tree but not for the calendar below, which needs a day.
    EXPECT_EQ(json::dump(*tl), R"({"2022":{"07":1},"2023":{"05":3,"12":1},"2024":{"01":1}})")
        << "a seven-character date counts in the timeline";
    auto days = photo_dates(db.get());
    ASSERT_TRUE(days) << days.error().message;
    EXPECT_EQ(days->str(), R"({"2023-05-05":1,"2023-05-09":1,"2023-05-15":1,"2023-12-31":1,"2024-01-01":1})")
        << "neither the empty date nor the seven-character one is a day";
    // The answer reads as the map of days it has always been, written and as a tree.
    const std::map<std::string, std::int64_t> as_map{
        {"2023-05-05", 1}, {"2023-05-09", 1}, {"2023-05-15", 1}, {"2023-12-31", 1}, {"2024-01-01", 1}};
    // std::map writes its keys sorted, so equal text also proves that the days come in date order.
    EXPECT_EQ(days->str(), json::to_text(as_map));
    EXPECT_EQ(days->value(), json::to_value(as_map));
}

TEST(Ratings, WithoutADatabase) {
    const std::vector<std::string> one{"/a.jpg"};
    EXPECT_EQ(set_photo_rating(nullptr, "/a.jpg", 3).error().message, "数据库未初始化");
    EXPECT_EQ(batch_set_photo_rating(nullptr, one, 3).error().message, "数据库未初始化");
}

// A rating names a library photo: other texts are refused, a batch as a whole, and nothing changes.
TEST_F(DateSearchTest, RatingsOnlyForLibraryPhotos) {
    exec("INSERT INTO photos (image_id, path, datetime, file_size) VALUES ('8', '/h.jpg', '', 60000)");
    ASSERT_TRUE(set_photo_rating(db.get(), "/h.jpg", 4));
    // The explicit length 8 keeps the zero byte and the x behind it. Read as a C string the text
    // would end at /h.jpg, a photo of the library, so its refusal shows that the whole text is
    // compared.
    const std::string nul("/h.jpg\0x", 8);
    for (const std::string& bad : {std::string("/etc/passwd"), std::string(100'000, 'a'), nul}) {
        const auto r = set_photo_rating(db.get(), bad, 2);
        ASSERT_FALSE(r) << bad.size();
        EXPECT_EQ(r.error().code, qm::ErrorCode::invalid_argument);
    }
    const std::vector<std::string> mixed{"/h.jpg", "/etc/passwd"};
    const auto batch = batch_set_photo_rating(db.get(), mixed, 1);
    ASSERT_FALSE(batch);
    // Items count from 0: /h.jpg is item 0 and valid, and still the whole batch is refused.
    EXPECT_EQ(batch.error().message, "item 1 is not a photo of the library");
}

// Multiplying by 7 modulo 23 meets each number once, so the paths run 07, 14, 21, 05 and so on,
// unlike the insertion order. With i % 3 the 23 rows share three times, which leaves many ties
// whose order has to be settled the same way on every page.
TEST_F(DateSearchTest, PagesEqualTheWindowReadWholeWithTiesInTheDate) {
    // Many photos of one second: the order of ties must be the whole window's own, page by page.
    exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 23) "
         "INSERT INTO photos (image_id, path, datetime, rating, camera) SELECT 't' || i, '/t/' || printf('%02d', (i * 7) % 23), "
         "printf('2023-05-%02d 10:00:00', 9 + i % 3), i % 3, CASE WHEN i % 2 = 0 THEN '' ELSE 'C' END FROM k");
    for (std::uint64_t limit : {std::uint64_t{500}, std::uint64_t{11}}) {
        // The reference is a single read of the window straight from the database, with the same
        // limit and the same 2 as the search gets. Both sides are compared as JSON text, so every
        // written field has to agree, not the path alone.
        auto rows = db::get_photos_by_date(*db, "2023", std::string_view("05"), std::nullopt, limit, 2);
        ASSERT_TRUE(rows) << rows.error().message;
        std::vector<std::string> whole;
        for (const auto& r : *rows) whole.push_back(json::to_text(row_to_result(r.path, r.meta)));
        for (std::uint64_t page_size : {std::uint64_t{1}, std::uint64_t{4}, std::uint64_t{100}}) {
            auto first = search_by_date(db.get(), {"2023", "05", {}, limit, 2, page_size}, pages);
            ASSERT_TRUE(first) << first.error().message;
            EXPECT_EQ(first->total, whole.size());
            // The bound includes a page past the end. With 9 results in pages of 4 it visits pages
            // 0 to 3; page 3 would start at 12, is clamped to 9, and must come back empty with
            // hasMore false.
            for (std::uint64_t page = 0; page * page_size < whole.size() + page_size; ++page) {
                auto back = pages.page(first->searchId, page);
                ASSERT_TRUE(back);
                const std::size_t start = std::min<std::size_t>(page * page_size, whole.size());
                const std::size_t stop = std::min<std::size_t>(start + page_size, whole.size());
                std::vector<std::string> got;
                for (const auto& r : back->results) got.push_back(json::to_text(r));
                EXPECT_EQ(got, std::vector<std::string>(whole.begin() + start, whole.begin() + stop))
                    << "limit " << limit << ", page " << page << " of " << page_size;
                EXPECT_EQ(back->hasMore, stop < whole.size());
                if (page == 0) {
                    EXPECT_EQ(json::to_text(first->copy()), json::to_text(*back)) << "the answer's page";
                }
            }
        }
    }
}
