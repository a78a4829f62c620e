#include "db/date_listings.hpp"

#include <gtest/gtest.h>

#include "unit/db/browse_fixture.hpp"

using namespace qm::db;

class DateListings : public BrowseTest {
protected:
    void SetUp() override {
        BrowseTest::SetUp();
        photo("/a", "2024-03-01 10:00:00");
        photo("/b", "2024-03-01 18:00:00");
        photo("/c", "2024-03-31 23:59:59");
        photo("/d", "2024-04-01 00:00:00");
        photo("/e", "2024-11-05 07:00:00");
        photo("/f", "2023-12-31 12:00:00");
        photo("/g", "2025-01-01 00:00:00");
        photo("/undated", "");
        photo("/bare-year", "2024");
        photo("/bare-month", "2024-07");    // in the timeline, in no day count
        photo("/letters", "abcd-01-01 10:00:00");
        photo("/bad-month", "2024-x1-01 10:00:00");
        photo("/signed", "+999-05-01 10:00:00");
    }
};

TEST_F(DateListings, TimelineCountsYearsAndMonthsAsStoredTexts) {
    auto timeline = get_timeline_counts(*db);
    ASSERT_TRUE(timeline) << timeline.error().message;
    // Members in byte order; letters and a non-numeric month are left out; a signed year is a number.
    EXPECT_EQ(qm::json::dump(*timeline),
              R"({"+999":{"05":1},"2023":{"12":1},"2024":{"03":3,"04":1,"07":1,"11":1},"2025":{"01":1}})");
}

TEST_F(DateListings, DayCountsNeedAWholeDate) {
    auto days = get_photo_dates(*db);
    ASSERT_TRUE(days) << days.error().message;
    const std::unordered_map<std::string, std::int64_t> expected{
        {"2024-03-01", 2}, {"2024-03-31", 1}, {"2024-04-01", 1}, {"2024-11-05", 1}, {"2023-12-31", 1},
        {"2025-01-01", 1}, {"abcd-01-01", 1}, {"2024-x1-01", 1}, {"+999-05-01", 1}};
    EXPECT_EQ(*days, expected);
}

TEST_F(DateListings, EmptyLibraryGivesEmptyAnswers) {
    exec("DELETE FROM photos");
    EXPECT_EQ(qm::json::dump(*get_timeline_counts(*db)), "{}");
    EXPECT_TRUE(get_photo_dates(*db)->empty());
    EXPECT_TRUE(get_photos_by_date(*db, "2024", std::nullopt, std::nullopt, 500, 0)->empty());
}

TEST(DateWindow, PartsBecomeATextWindow) {
    using std::nullopt;
    struct Case {
        const char* year;
        std::optional<std::string_view> month, day;
        std::optional<DateWindow> window;
        const char* why;
    };
    const Case cases[] = {
        {"2023", nullopt, nullopt, DateWindow{"2023", "2024"}, "a year"},
        {"2024", nullopt, "05", DateWindow{"2024", "2025"}, "a day without a month is ignored"},
        {"2023", "03", nullopt, DateWindow{"2023-03", "2023-04"}, "a month"},
        {"2023", "09", nullopt, DateWindow{"2023-09", "2023-10"}, "the next month keeps two digits"},
        {"2023", "12", nullopt, DateWindow{"2023-12", "2024-01"}, "December ends in the next year"},
        {"2024", "13", nullopt, DateWindow{"2024-13", "2025-01"}, "month 13 holds no valid date"},
        {"2023", "03", "05", DateWindow{"2023-03-05", "2023-03-06"}, "a day"},
        {"2023", "03", "09", DateWindow{"2023-03-09", "2023-03-10"}, "the next day keeps two digits"},
        {"2023", "03", "31", DateWindow{"2023-03-31", "2023-03-32"}, "no carry into the next month"},
        {"0999", nullopt, nullopt, DateWindow{"0999", "1000"}, "a four-digit year before 1000"},
        {"0202", nullopt, nullopt, DateWindow{"0202", "0203"}, "the end keeps the year's width"},
        {"0202", "12", nullopt, DateWindow{"0202-12", "0203-01"}, "also across December"},
        {"2024", "00", nullopt, nullopt, "month 00"},
        {"2024", "3a", nullopt, nullopt, "a month that is not digits"},
        {"2024", "", nullopt, nullopt, "an empty month"},
        {"24a4", nullopt, nullopt, nullopt, "a year that is not digits"},
        {"", nullopt, nullopt, nullopt, "an empty year"},
        {"2024", "03", "00", nullopt, "day 00"},
        {"2024", "00", "05", nullopt, "month 00 with a day"},
        {"2024", nullopt, "", nullopt, "an empty day, even when ignored"},
        {"99999999999", nullopt, nullopt, nullopt, "a year beyond 32 bits"},
        {"2024", "03", "99999999999", nullopt, "a day beyond 32 bits"},
        {"4294967295", nullopt, nullopt, DateWindow{"4294967295", "4294967296"}, "the largest year has a next"},
    };
    for (const Case& c : cases) EXPECT_EQ(date_window(c.year, c.month, c.day), c.window) << c.why;
}

TEST_F(DateListings, WindowPagesComeNewestFirst) {
    using std::nullopt;
    struct Case {
        const char* year;
        std::optional<std::string_view> month, day;
        std::uint64_t limit, offset;
        std::vector<std::string> paths;
        const char* why;
    };
    const Case cases[] = {
        {"2024", nullopt, nullopt, 500, 0, {"/bad-month", "/e", "/bare-month", "/d", "/c", "/b", "/a", "/bare-year"},
         "a year, in text order"},
        {"2024", "03", nullopt, 500, 0, {"/c", "/b", "/a"}, "a month, its last second included"},
        {"2024", "03", "01", 500, 0, {"/b", "/a"}, "a day"},
        {"2023", "12", nullopt, 500, 0, {"/bare-year", "/f"}, "text order: a bare year lies before its January"},
        {"2024", "03", nullopt, 2, 0, {"/c", "/b"}, "the first page"},
        {"2024", "03", nullopt, 2, 2, {"/a"}, "the second page"},
        {"2024", "03", nullopt, 0, 0, {}, "a limit of 0"},
        {"2024", "03", nullopt, 10, 3, {}, "an offset past the end"},
        {"2024", nullopt, nullopt, UINT64_MAX, 7, {"/bare-year"}, "a limit beyond 63 bits means all"},
        {"2024", "00", nullopt, 500, 0, {}, "no window"},
    };
    for (const Case& c : cases) {
        auto rows = get_photos_by_date(*db, c.year, c.month, c.day, c.limit, c.offset);
        ASSERT_TRUE(rows) << c.why << ": " << rows.error().message;
        EXPECT_EQ(texts_of(*rows, [](const ListingRow& r) { return r.path; }), c.paths) << c.why;
    }
}

TEST_F(DateListings, WindowRowsCarryTheListingColumns) {
    exec("UPDATE photos SET camera = 'X100', lens = '23mm', gps = '1,2', location = 'Kyoto', "
         "location_district = 'Gion', width = 6000, height = 4000, rating = 4 WHERE path = '/f'");
    auto rows = get_photos_by_date(*db, "2023", std::nullopt, std::nullopt, 10, 0);
    ASSERT_TRUE(rows) << rows.error().message;
    const ListingRow expected{"/f", {"2023-12-31 12:00:00", "X100", "23mm", "1,2", "Kyoto", "Gion", 6000, 4000, 4}};
    EXPECT_EQ(*rows, std::vector<ListingRow>{expected});
}

TEST_F(DateListings, AnUnreadableRowFailsTheWholePage) {
    exec("UPDATE photos SET width = 4294967296 WHERE path = '/a'");
    EXPECT_FALSE(get_photos_by_date(*db, "2024", "03", std::nullopt, 10, 0));
}
