/*
 * Pins the answers of listings by capture date, where the dates are stored as text: photo counts
 * per month and per day, and pages of photos within a year, month or day. The fixture stores
 * whole, shortened and malformed dates, which the tests read through the counts, the window
 * builder and the paged query, all resting on text order and not on a calendar. The last class
 * starts from the same library and checks that the day counts, which are kept in a table of their
 * own, still equal a grouping of the photos after many kinds of write.
 */
#include "db/date_listings.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "db/photo_writes.hpp"
#include "db/row_maintenance.hpp"
#include "unit/db/browse_fixture.hpp"

using namespace qm::db;

// The odd rows mark the borders of the rules: a month count needs seven characters and a day count
// ten, while neither length says anything about the characters being digits.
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
        // The plus sign sorts before the digits, so this year comes first in both counts.
        photo("/signed", "+999-05-01 10:00:00");
    }
};

TEST_F(DateListings, TimelineCountsYearsAndMonthsAsStoredTexts) {
    // March 2024 gets its 3 from /a, /b and /c, and July its 1 from the seven characters of
    // /bare-month. /bare-year and /undated are too short to count.
    auto timeline = get_timeline_counts(*db);
    ASSERT_TRUE(timeline) << timeline.error().message;
    // Members in byte order; letters and a non-numeric month are left out; a signed year is a number.
    EXPECT_EQ(qm::json::dump(*timeline),
              R"({"+999":{"05":1},"2023":{"12":1},"2024":{"03":3,"04":1,"07":1,"11":1},"2025":{"01":1}})");
}

TEST_F(DateListings, DayCountsNeedAWholeDate) {
    // No digit check applies here, unlike in the timeline: 2024-x1-01 and abcd-01-01 are kept as
    // days, and x1 sorts after 11. /bare-month drops out because it has seven characters, not ten.
    auto days = get_photo_dates(*db);
    ASSERT_TRUE(days) << days.error().message;
    // Each day once, in byte order whatever order the photos came in.
    const std::vector<DayCount> expected{
        {"+999-05-01", 1}, {"2023-12-31", 1}, {"2024-03-01", 2}, {"2024-03-31", 1}, {"2024-04-01", 1},
        {"2024-11-05", 1}, {"2024-x1-01", 1}, {"2025-01-01", 1}, {"abcd-01-01", 1}};
    EXPECT_EQ(*days, expected);
}

TEST_F(DateListings, DayCountsTextIsTheListWrittenAsOneObject) {
    // Writes the list form with the JSON writer, so the text form has to agree with it in order,
    // escaping and layout down to the byte.
    const auto as_text = [](const std::vector<DayCount>& days) {
        qm::json::Writer w;
        w.begin_object();
        for (const auto& [day, count] : days) {
            w.key(day);
            w.i64(count);
        }
        w.end_object();
        return w.take();
    };
    auto list = get_photo_dates(*db);
    auto text = get_photo_dates_text(*db);
    ASSERT_TRUE(list && text);
    EXPECT_EQ(text->text.str(), as_text(*list));
    EXPECT_EQ(text->days, list->size());

    // A table that does not keep its days in order (one built without its key, a day twice): both
    // forms sort, and of a day read twice the later row stands.
    exec("DROP TABLE photo_day_counts; CREATE TABLE photo_day_counts (day TEXT, photo_count INTEGER); "
         "INSERT INTO photo_day_counts VALUES ('2024-03-02', 1), ('2024-03-01', 4), ('2024-03-\"q', 2), "
         "('2024-03-02', 7), ('2024', 9);");
    // The quoted day is ten characters long and so counts; its quote sorts before 0, which puts it
    // first, and has to be escaped in the text. The four characters of 2024 are left out, and
    // 2024-03-02 keeps the 7 read after the 1, so three days remain of five rows.
    list = get_photo_dates(*db);
    text = get_photo_dates_text(*db);
    ASSERT_TRUE(list && text);
    EXPECT_EQ(*list, (std::vector<DayCount>{{"2024-03-\"q", 2}, {"2024-03-01", 4}, {"2024-03-02", 7}}));
    EXPECT_EQ(text->text.str(), as_text(*list));
    EXPECT_EQ(text->days, 3u);
}

TEST_F(DateListings, EmptyLibraryGivesEmptyAnswers) {
    // Plain SQL, so the stored day counts have to come down to nothing by way of the triggers.
    exec("DELETE FROM photos");
    EXPECT_EQ(qm::json::dump(*get_timeline_counts(*db)), "{}");
    EXPECT_TRUE(get_photo_dates(*db)->empty());
    EXPECT_EQ(get_photo_dates_text(*db)->text.str(), "{}");
    EXPECT_TRUE(get_photos_by_date(*db, "2024", std::nullopt, std::nullopt, 500, 0)->empty());
}

// A window runs from its start up to, but not including, its end, and both are compared as texts.
// The end is the start with its last given part raised by one at the same width, which need not be
// a real date: each text that begins with 2023-03-31 sorts below 2023-03-32.
TEST(DateWindow, PartsBecomeATextWindow) {
    using std::nullopt;
    struct Case {
        const char* year;
        // An absent part and an empty one differ: nullopt widens the window, while an empty text
        // is refused.
        std::optional<std::string_view> month, day;
        std::optional<DateWindow> window;
        const char* why;
    };
    // From month 12 on the end is January of the next year, so 2023-12 ends at 2024-01, and
    // 2024-13 at 2025-01. Where a year is all nines, the end takes the colon, the character after
    // 9: 9999 ends at 999:.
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
        // "10000" sorts before "9999-...": the end of the last year of a width lies just past its texts.
        {"9999", nullopt, nullopt, DateWindow{"9999", "999:"}, "the last four-digit year"},
        {"9999", "12", nullopt, DateWindow{"9999-12", "999:-01"}, "December of the last four-digit year"},
        {"0099", nullopt, nullopt, DateWindow{"0099", "0100"}, "nines after a zero carry within the width"},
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
    // Eight rows fall in 2024, so an offset of 7 leaves the last, /bare-year, whose text is the
    // shortest and therefore sorts lowest. The same row leads the December 2023 page, since 2024
    // sorts below that window's end, 2024-01. A month of 00 has no window and gives an empty page,
    // not an error.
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

TEST_F(DateListings, TheLastFourDigitYearIsListed) {
    photo("/last", "9999-12-31 23:59:59");
    // The year alone ends at 999: and its December at 999:-01, so both forms of the end are tried.
    // An end of 10000 would sort below the start and list nothing.
    for (const auto month : {std::optional<std::string_view>(), std::optional<std::string_view>("12")}) {
        auto rows = get_photos_by_date(*db, "9999", month, std::nullopt, 10, 0);
        ASSERT_TRUE(rows) << rows.error().message;
        EXPECT_EQ(texts_of(*rows, [](const ListingRow& r) { return r.path; }), std::vector<std::string>{"/last"})
            << "month " << month.value_or("none");
    }
}

TEST_F(DateListings, WindowRowsCarryTheListingColumns) {
    // Each column gets a value of its own, so two columns read in the wrong order would show.
    exec("UPDATE photos SET camera = 'X100', lens = '23mm', gps = '1,2', location = 'Kyoto', "
         "location_district = 'Gion', width = 6000, height = 4000, rating = 4 WHERE path = '/f'");
    // /f is the only row of this window: the bare text 2024 equals the window's end and so falls
    // outside.
    auto rows = get_photos_by_date(*db, "2023", std::nullopt, std::nullopt, 10, 0);
    ASSERT_TRUE(rows) << rows.error().message;
    const ListingRow expected{"/f", {"2023-12-31 12:00:00", "X100", "23mm", "1,2", "Kyoto", "Gion", 6000, 4000, 4}};
    EXPECT_EQ(*rows, std::vector<ListingRow>{expected});
}

TEST_F(DateListings, AnUnreadableRowFailsTheWholePage) {
    // This is 2 to the power 32, one more than 32 unsigned bits hold. /b and /c in the same month
    // are readable, yet no partial page is given.
    exec("UPDATE photos SET width = 4294967296 WHERE path = '/a'");
    EXPECT_FALSE(get_photos_by_date(*db, "2024", "03", std::nullopt, 10, 0));
}

namespace {

// What the counts answered when they grouped the photos table itself: the oracle for the day
// counts the triggers keep.
constexpr const char* kTimelineByGrouping =
    "SELECT substr(datetime, 1, 4) AS y, substr(datetime, 6, 2) AS m, COUNT(*) AS c "
    "FROM photos WHERE length(datetime) >= 7 GROUP BY y, m";
constexpr const char* kDatesByGrouping =
    "SELECT substr(datetime, 1, 10) AS date, COUNT(*) AS count FROM photos WHERE length(datetime) >= 10 GROUP BY date";

// The id is built from the path before the path is moved away, so these two lines cannot change
// places.
qm::db::PhotoRecord dated(std::string path, std::string datetime) {
    qm::db::PhotoRecord r;
    r.file.image_id = "id" + path;
    r.file.path = std::move(path);
    r.meta.datetime = std::move(datetime);
    return r;
}

}  // namespace

class DayCounts : public DateListings {
protected:
    // Runs a statement as a subquery and turns each row into one text. quote() keeps NULL, text
    // and numbers apart, and the sort makes the comparison independent of the order in which the
    // statement gives its rows.
    std::vector<std::string> rows_of(const std::string& statement) {
        return column("WITH s(a, b, c) AS (" + statement + ") SELECT quote(a) || '|' || quote(b) || '|' || quote(c) "
                      "FROM s ORDER BY 1");
    }
    // The same for two columns: the list in s(...) has to name as many columns as the statement
    // returns, or SQLite refuses it.
    std::vector<std::string> pairs_of(const std::string& statement) {
        return column("WITH s(a, b) AS (" + statement + ") SELECT quote(a) || '|' || quote(b) FROM s ORDER BY 1");
    }
    // The stored counts answer what grouping the table answers, and no day is kept at zero.
    void expect_counts_match(const std::string& why) {
        SCOPED_TRACE(why);
        // The grouping keeps years like abcd and months like x1, so equality here means the
        // statement returns them too; the timeline drops them after reading.
        EXPECT_EQ(rows_of(qm::db::kTimelineStatement), rows_of(kTimelineByGrouping));
        EXPECT_EQ(pairs_of(qm::db::kPhotoDatesStatement), pairs_of(kDatesByGrouping));
        // Compares the whole table, including the short days the listings leave out, such as the
        // empty text of undated photos. Grouping never yields a count of zero, so a day left at
        // zero shows up as an extra row.
        EXPECT_EQ(column("SELECT day || '=' || photo_count FROM photo_day_counts ORDER BY day"),
                  column("SELECT d || '=' || n FROM (SELECT substr(datetime, 1, 10) AS d, COUNT(*) AS n FROM photos "
                         "GROUP BY d) ORDER BY d"));
    }
};

TEST_F(DayCounts, FollowEveryWriteOfThePhotosTable) {
    struct Step {
        const char* why;
        std::function<void()> write;
    };
    // /b moves from 2024-03-01 to 2030-06-06 while /n1 joins the day it leaves, so one batch both
    // lowers and raises the same count.
    const std::vector<qm::db::PhotoRecord> batch{dated("/n1", "2024-03-01 09:00:00"), dated("/n2", "1999-12-31 23:59:59"),
                                                 dated("/b", "2030-06-06 06:06:06"), dated("/n3", "2024-07")};
    const std::vector<std::string> doomed{"/n2", "/c", "/missing", "/bare-year"};
    const Step steps[] = {
        {"rows inserted one by one", [] {}},
        {"a batch upsert: new rows and a row that moves to another day",
         [&] { ASSERT_TRUE(qm::db::upsert_photos_batch(*db, batch)); }},
        {"the same upsert again changes nothing", [&] { ASSERT_TRUE(qm::db::upsert_photos_batch(*db, batch)); }},
        {"a new time on the same day", [&] { exec("UPDATE photos SET datetime = '2024-03-01 23:00:00' WHERE path = '/a'"); }},
        {"a date cleared and a date set", [&] {
             // /d was the only photo of 2024-04-01, so that day has to disappear, while the empty
             // day gains /d and then loses /undated.
             exec("UPDATE photos SET datetime = '' WHERE path = '/d'");
             exec("UPDATE photos SET datetime = '2023-12-31 00:00:01' WHERE path = '/undated'");
         }},
        {"an update of other columns only", [&] { exec("UPDATE photos SET camera = 'X', rating = 3"); }},
        {"deleted by paths, one of them unknown", [&] { ASSERT_TRUE(qm::db::delete_photos_by_paths(*db, doomed)); }},
        {"a transaction rolled back", [&] {
             // The triggers change the counts inside the transaction, so the rollback has to take
             // back counts and rows together.
             exec("BEGIN; INSERT INTO photos (image_id, path, datetime) VALUES ('x', '/rolled', '2011-11-11 11:11:11'); "
                  "DELETE FROM photos WHERE path = '/e'; ROLLBACK;");
         }},
        {"a failing batch leaves nothing behind", [&] {
             exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON photos WHEN NEW.path = '/bad' BEGIN "
                  "SELECT RAISE(ABORT, 'refused'); END;");
             // /ok is accepted before /bad is refused, so its row and its count both have to be
             // undone. A batch of photos stands or falls as a whole.
             const std::vector<qm::db::PhotoRecord> failing{dated("/ok", "2012-01-01 00:00:00"),
                                                            dated("/bad", "2012-01-01 00:00:00")};
             EXPECT_FALSE(qm::db::upsert_photos_batch(*db, failing));
             exec("DROP TRIGGER refuse_bad");
         }},
        {"a row replaced by INSERT OR REPLACE",
         [&] { exec("INSERT OR REPLACE INTO photos (image_id, path, datetime) VALUES ('r', '/f', '2001-01-01 01:01:01')"); }},
        {"cleared", [&] { ASSERT_TRUE(qm::db::clear_photos(*db)); }},
        {"filled again after the clear", [&] {
             ASSERT_TRUE(qm::db::upsert_photos_batch(*db, batch));
             ASSERT_TRUE(qm::db::delete_photos_by_paths(*db, std::vector<std::string>{"/n1"}));
         }},
    };
    for (const Step& step : steps) {
        step.write();
        expect_counts_match(step.why);
    }
    // The batch stored four rows after the clear and /n1 was deleted again, leaving /n2, /b and
    // /n3.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos"), "3");
}
