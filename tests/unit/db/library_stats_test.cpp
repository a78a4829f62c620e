/*
 * Checks the summaries drawn from the photo table: the values offered as filters, counts per
 * group, one summary per city, and the stamp that tells whether a kept answer still holds. The
 * tests share six photos, chosen so that case, trailing spaces, empty fields, odd dates and sizes
 * near the bucket limits each change a result. Most tests only read them; those that change rows
 * do so in their own fresh database.
 */
#include "db/library_stats.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "unit/db/browse_fixture.hpp"

using namespace qm::db;

// Six photos whose sizes are 1, 2, 12, 23.994 and 48 megapixels, and one of unknown size stored as
// 0 by 0. "X100", "X100 " and "x100" are there to show that camera names are not folded together.
class LibraryStats : public BrowseTest {
protected:
    void SetUp() override {
        BrowseTest::SetUp();
        // 2024-06-05 is a Wednesday, 2024-06-02 and 2023-01-01 are Sundays.
        exec(R"(
            INSERT INTO photos (image_id, path, datetime, camera, lens, location, gps, rating, width, height) VALUES
            ('i', '/1', '2024-06-05 10:00:00', 'X100',  '23mm', 'Kyoto',  '35.0,135.7', 5, 1000, 1000),
            ('i', '/2', '2024-06-05 11:30:00', 'X100',  '23mm', 'Kyoto',  '35.1,135.8', 5, 2000, 1000),
            ('i', '/3', '2024-06-02 10:15:00', 'X100 ', '',     'Kyoto',  '',           5, 4000, 3000),
            ('i', '/4', '2023-01-01',          'x100',  '',     'Berlin', '',           3, 6000, 3999),
            ('i', '/5', '',                    'Pixel', '',     'Berlin', '',           0, 8000, 6000),
            ('i', '/6', 'not a date at all',   '',      '',     '',       '',           0, 0, 0);
        )");
    }

    // "g=c" texts after checking the count order; equal counts (database order) sorted by g.
    std::vector<std::string> groups(StatsGrouping g, std::uint64_t limit) {
        auto rows = photo_stats_group_by(*db, g, limit);
        if (!rows) {
            ADD_FAILURE() << rows.error().message;
            return {};
        }
        // The order by count is checked before the sort below, which would otherwise hide a wrong
        // order. Only equal counts may then change places.
        EXPECT_TRUE(std::is_sorted(rows->begin(), rows->end(), [](auto& a, auto& b) { return a.c > b.c; }));
        std::stable_sort(rows->begin(), rows->end(), [](auto& a, auto& b) { return a.c != b.c ? a.c > b.c : a.g < b.g; });
        return texts_of(*rows, [](const GroupCount& r) { return r.g + "=" + std::to_string(r.c); });
    }
};

TEST_F(LibraryStats, FilterCandidatesAreDistinctNonEmptyValuesInByteOrder) {
    auto cameras = filter_candidates(*db, "camera");
    ASSERT_TRUE(cameras) << cameras.error().message;
    // Byte order puts upper case before lower case, and "X100" before the same text with a
    // trailing space. The empty camera is left out.
    EXPECT_EQ(*cameras, (std::vector<std::string>{"Pixel", "X100", "X100 ", "x100"}));
    auto places = filter_candidates(*db, "location");
    ASSERT_TRUE(places) << places.error().message;
    EXPECT_EQ(*places, (std::vector<std::string>{"Berlin", "Kyoto"}));
}

TEST_F(LibraryStats, FilterCandidatesRefuseOtherColumns) {
    // Names are matched whole, with case and spaces: "lens" is a real column but not offered, and
    // "camera " differs from "camera" by one space.
    for (const char* column : {"lens", "Camera", "camera ", "camera FROM photos; --", ""}) {
        auto refused = filter_candidates(*db, column);
        ASSERT_FALSE(refused) << column;
        EXPECT_EQ(refused.error().message, std::string("不允许的候选列: ") + column);
    }
}

TEST_F(LibraryStats, GroupingsCountBiggestFirst) {
    struct Case {
        StatsGrouping grouping;
        std::uint64_t limit;
        std::vector<std::string> groups;
        const char* why;
    };
    // Date groups are cut from the text by position, without parsing. "not a date at all" gives
    // "not " as its first four characters, "not a d" as its first seven and "at" as characters 12
    // and 13. Weekdays do need a real date: 0 is Sunday and 3 is Wednesday. Each resolution bucket
    // includes its lower limit and gives a single row named "val"; 6000 × 3999 is 23,994,000
    // pixels, just below 24 million.
    const Case cases[] = {
        {StatsGrouping::camera, 10, {"X100=2", "Pixel=1", "X100 =1", "x100=1"}, "case and spaces differ"},
        {StatsGrouping::lens, 10, {"23mm=2"}, "empty values left out"},
        {StatsGrouping::year, 50, {"2024=3", "2023=1", "not =1"}, "a bare date keeps its year"},
        {StatsGrouping::month, 24, {"2024-06=3", "2023-01=1", "not a d=1"}, "months"},
        {StatsGrouping::weekday, 7, {"0=2", "3=2"}, "a text that is no date has no weekday and fails nothing"},
        {StatsGrouping::hour, 24, {"10=2", "11=1", "at=1"}, "bare dates have no hour"},
        {StatsGrouping::location, 10, {"Kyoto=3", "Berlin=2"}, "places"},
        {StatsGrouping::rating, 6, {"5=3", "0=2", "3=1"}, "ratings as decimal texts"},
        {StatsGrouping::rating, 1, {"5=3"}, "at most the limit"},
        {StatsGrouping::rating, 0, {}, "a limit of 0"},
        {StatsGrouping::rating, UINT64_MAX, {"5=3", "0=2", "3=1"}, "a limit beyond 63 bits means all"},
        {StatsGrouping::resolution_under_2mp, 1, {"val=2"}, "1 MP and an unknown size"},
        {StatsGrouping::resolution_2_8mp, 1, {"val=1"}, "exactly 2 MP is in the upper bucket"},
        {StatsGrouping::resolution_8_16mp, 1, {"val=1"}, "12 MP"},
        {StatsGrouping::resolution_16_24mp, 1, {"val=1"}, "just under 24 MP"},
        {StatsGrouping::resolution_over_24mp, 1, {"val=1"}, "48 MP"},
    };
    for (const Case& c : cases) EXPECT_EQ(groups(c.grouping, c.limit), c.groups) << c.why;
}

TEST_F(LibraryStats, EveryGroupingOfAnEmptyLibraryIsEmpty) {
    exec("DELETE FROM photos");
    // Walks the table of groupings with the limits given there, so an entry added to it is covered
    // too. The resolution buckets must also give no row, rather than a count of 0.
    for (const StatsGroupingUse& use : kStatsGroupings)
        EXPECT_TRUE(groups(use.grouping, use.limit).empty()) << use.feeds << " " << use.bucket;
    EXPECT_TRUE(filter_candidates(*db, "camera")->empty());
    EXPECT_TRUE(get_city_footprint(*db)->empty());
}

TEST_F(LibraryStats, CityFootprintSummarisesEachPlace) {
    auto rows = get_city_footprint(*db);
    ASSERT_TRUE(rows) << rows.error().message;
    // First and last visit are the smallest and largest non-empty date texts. For Kyoto that is
    // "/3" and "/2", although the row names "/1" as its photo.
    const std::vector<CityFootprintRow> expected{
        {"Kyoto", 3, "2024-06-02 10:15:00", "2024-06-05 11:30:00", "35.1,135.8", "/1"},
        // The undated photo counts, but its empty date is no first visit; no GPS text gives "".
        {"Berlin", 2, "2023-01-01", "2023-01-01", "", "/4"},
    };
    EXPECT_EQ(*rows, expected);
}

TEST_F(LibraryStats, AnUnreadableGroupValueFailsWithTheDatabaseText) {
    // 4.5 cannot become an integer without loss, so SQLite keeps it as a real number. That one
    // value fails the whole call, although the other ratings can be read.
    exec("UPDATE photos SET rating = 4.5 WHERE path = '/1'");
    auto rows = photo_stats_group_by(*db, StatsGrouping::rating, 6);
    ASSERT_FALSE(rows);
    EXPECT_NE(rows.error().message.find("Invalid column type"), std::string::npos) << rows.error().message;
}

// The statistics answer is kept while the stamp stands: it must move with every write that can
// change a summary and stay for writes that cannot.
TEST_F(LibraryStats, ChangeStampMovesWithPhotosAndFavoritesAlone) {
    // A failed read is reported and gives a default stamp, so the loop below can go on.
    auto stamp = [&] {
        auto s = library_change_stamp(*db);
        EXPECT_TRUE(s) << s.error().message;
        return s.value_or(ChangeStamp{});
    };
    struct Case {
        const char* sql;
        bool moves;
        const char* why;
    };
    // The cases run in order on one database and build on each other: "/7" is added before it is
    // removed, and the favourite "/2" exists when the table is emptied. Adding and removing "/3"
    // leaves the table as it was, so a stamp made from row counts alone would miss it.
    const Case cases[] = {
        {"INSERT INTO tags (name, path) VALUES ('beach', '/1')", false, "a tag is no summary"},
        {"INSERT INTO app_kv (k, v) VALUES ('x', 'y')", false, "nor a setting"},
        {"SELECT COUNT(*) FROM photos", false, "a read"},
        {"UPDATE photos SET rating = 1 WHERE path = '/1'", true, "a rating"},
        {"UPDATE photos SET rating = 1 WHERE path = '/none'", false, "an update of no row"},
        {"INSERT INTO favorites (path) VALUES ('/2')", true, "a favourite"},
        {"DELETE FROM favorites", true, "favourites removed"},
        {"INSERT INTO photos (image_id, path) VALUES ('i', '/7')", true, "a photo added"},
        {"DELETE FROM photos WHERE path = '/7'", true, "a photo removed"},
        {"INSERT INTO favorites (path) VALUES ('/3'); DELETE FROM favorites WHERE path = '/3'", true,
         "a favourite added and taken away"},
        // clear_photos empties the table without its delete trigger: SQLite truncates it, unseen by the hook.
        {"DROP TRIGGER photos_day_count_delete; DELETE FROM photos", true, "the library cleared"},
    };
    ChangeStamp last = stamp();
    for (const Case& c : cases) {
        exec(c.sql);
        const ChangeStamp now = stamp();
        EXPECT_EQ(now != last, c.moves) << c.why;
        // Each statement is compared with the stamp just before it, so one that moved the stamp
        // does not hide a later one that fails to.
        last = now;
    }
}
