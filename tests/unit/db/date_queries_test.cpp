// These run in their own process with TZ=Europe/Berlin (tests.cmake); elsewhere they skip.
#include "db/date_queries.hpp"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "unit/db/db_fixture.hpp"
#include "platform/local_time.hpp"

using namespace qm::db;
using namespace std::chrono;

namespace {

// TZ may be unset, and a string_view must not be built from a null pointer, so that test comes
// first.
bool in_berlin() {
    const char* tz = std::getenv("TZ");
    return tz != nullptr && std::string_view(tz) == "Europe/Berlin";
}

// The tests name their moments in UTC; the queries turn them into Berlin time, one hour ahead in
// winter and two in summer.
Clock::time_point utc(year_month_day date, hours h, minutes m = minutes(0)) { return sys_days(date) + h + m; }

std::vector<std::string> paths(const std::vector<DatedPhoto>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.path);
    return out;
}

}  // namespace

class TzBerlinDates : public DbTest {
protected:
    void SetUp() override {
        // The skip returns from SetUp before the database is set up, and GoogleTest then does not
        // run the test body.
        if (!in_berlin()) GTEST_SKIP() << "needs TZ=Europe/Berlin";
        DbTest::SetUp();
    }
    // The time is pasted into the SQL between quotes, so it must not contain one itself.
    void photos(std::initializer_list<std::pair<const char*, const char*>> rows) {
        for (const auto& [path, dt] : rows) add_photo(path, ", datetime", std::string(", '") + dt + "'");
    }
};

TEST(TzBerlinLocalTime, GapsHaveNoInstantAndOverlapsTakeTheEarlier) {
    if (!in_berlin()) GTEST_SKIP() << "needs TZ=Europe/Berlin";
    using qm::platform::LocalDateTime;
    // On this night the clocks jump from 02:00 to 03:00, so 02:30 never occurs.
    EXPECT_FALSE(qm::platform::from_local(LocalDateTime{2025, 3, 30, 2, 30, 0}));
    // 02:30 occurs twice here, at 00:30 UTC in summer time and at 01:30 UTC in winter time; the
    // earlier one is expected.
    EXPECT_EQ(qm::platform::from_local(LocalDateTime{2025, 10, 26, 2, 30, 0}), utc(2025y / October / 26, 0h, 30min));
    EXPECT_EQ(qm::platform::from_local(LocalDateTime{2025, 7, 4, 0, 30, 0}), utc(2025y / July / 3, 22h, 30min));
    EXPECT_EQ(qm::platform::to_local(utc(2025y / July / 3, 22h, 30min)), (LocalDateTime{2025, 7, 4, 0, 30, 0}));
    EXPECT_EQ(qm::platform::utc_offset_seconds(utc(2025y / January / 1, 12h)), 3600);
}

TEST_F(TzBerlinDates, OnThisDayUsesTheLocalDateAndEarlierYearsOnly) {
    photos({{"/2020", "2020-07-04 12:00:00"},
            {"/2019", "2019-07-04 08:00:00"},
            {"/day-before", "2020-07-03 12:00:00"},
            {"/this-year", "2025-07-04 00:10:00"},
            {"/bare-year", "2021"},
            {"/undated", ""}});
    // 22:30 UTC on 3 July is already 4 July in Berlin.
    const auto now = utc(2025y / July / 3, 22h, 30min);
    // The local year is 2025, so /this-year is left out although its day matches. The rest come
    // newest first.
    auto plain = get_photos_on_this_day(*db, now);
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(*plain, (std::vector<std::string>{"/2020", "/2019"}));
    auto by_year = get_photos_on_this_day_by_year(*db, now);
    ASSERT_TRUE(by_year);
    EXPECT_EQ(*by_year, (std::vector<DatedPhoto>{{"2020", "/2020", "2020-07-04 12:00:00"},
                                                 {"2019", "/2019", "2019-07-04 08:00:00"}}));
}

TEST_F(TzBerlinDates, LeapDayMatchesOnlyLeapDay) {
    photos({{"/leap", "2024-02-29 09:00:00"}, {"/28", "2024-02-28 09:00:00"}, {"/1", "2024-03-01 09:00:00"}});
    // The photo of 29 February shows up in 2028, a leap year. In 2027 neither 28 February nor 1
    // March takes it in.
    EXPECT_EQ(*get_photos_on_this_day(*db, utc(2028y / February / 29, 11h)), std::vector<std::string>{"/leap"});
    EXPECT_EQ(*get_photos_on_this_day(*db, utc(2027y / February / 28, 11h)), std::vector<std::string>{"/28"});
    EXPECT_EQ(*get_photos_on_this_day(*db, utc(2027y / March / 1, 11h)), std::vector<std::string>{"/1"});
}

TEST_F(TzBerlinDates, WeekWindowIsThreeDaysInclusiveAndCrossesNewYear) {
    photos({{"/in-edge", "2020-07-01 12:00:00"},
            {"/out-edge", "2020-07-01 11:59:59"},
            {"/after", "2020-07-07 12:00:00"},
            {"/far", "2020-07-10 12:00:00"},
            {"/now-year", "2025-07-03 12:00:00"}});
    // 12:00 in Berlin (summer time) on 4 July.
    auto week = get_photos_this_week_by_year(*db, utc(2025y / July / 4, 10h));
    ASSERT_TRUE(week) << week.error().message;
    // The window reaches from 1 July 12:00 to 7 July 12:00 with both ends included, so /out-edge
    // misses it by one second. /now-year lies inside but belongs to the current year.
    EXPECT_EQ(paths(*week), (std::vector<std::string>{"/after", "/in-edge"}));

    exec("DELETE FROM photos");
    photos({{"/dec-2019", "2019-12-31 12:00:00"},
            {"/jan-2020", "2020-01-01 12:00:00"},
            {"/dec-2024", "2024-12-31 12:00:00"},
            {"/mid-2020", "2020-06-01 12:00:00"}});
    // 12:00 on 2 January (winter time): 30 December of a year belongs to the week of 2 January
    // of the next one, but never when that next year is the current year.
    week = get_photos_this_week_by_year(*db, utc(2025y / January / 2, 11h));
    ASSERT_TRUE(week);
    // Three days either side of 2 January reach from 30 December to 5 January. /dec-2019 therefore
    // belongs to the week of January 2020, while /dec-2024 would belong to that of 2025, the
    // current year.
    EXPECT_EQ(paths(*week), (std::vector<std::string>{"/jan-2020", "/dec-2019"}));
}

// The one pass answers what the two reads do, a photo of both on this day alone: at moments of
// the edges (a New Year's week, a leap day, a common year's 1 March) and with capture times a
// calendar date does not read (a tail after the day, a bare year).
TEST_F(TzBerlinDates, MemoryPhotosSplitTheTwoReadsInOnePass) {
    photos({{"/a", "2020-07-04 12:00:00"},    {"/b", "2019-07-04 00:00:01"},   {"/c", "2020-07-02 09:00:00"},
            {"/d", "2020-07-01 11:59:59"},    {"/e", "2025-07-04 08:00:00"},   {"/f", "2020-07-04xyz"},
            {"/g", "2019-12-31 20:00:00"},    {"/h", "2020-01-01 10:00:00"},   {"/i", "2024-12-30 10:00:00"},
            {"/j", "2024-02-29 09:00:00"},    {"/k", "2023-03-01 09:00:00"},   {"/l", "2023-02-27 09:00:00"},
            {"/m", "2021"},                   {"/n", ""},                      {"/o", "2020-07-04 12:00:00+09:00"}});
    const Clock::time_point moments[] = {utc(2025y / July / 4, 10h), utc(2025y / January / 2, 11h),
                                         utc(2028y / February / 29, 11h), utc(2027y / March / 1, 11h),
                                         utc(2025y / July / 3, 22h, 30min)};
    for (const auto now : moments) {
        auto day = get_photos_on_this_day_by_year(*db, now);
        auto week = get_photos_this_week_by_year(*db, now);
        auto both = get_memory_photos(*db, now);
        ASSERT_TRUE(day && week && both) << both.error().message;
        const auto day_paths = paths(*day);
        // The expected week is the separate week read without the photos that are also in the day
        // read, in unchanged order.
        std::vector<DatedPhoto> rest;
        for (const auto& r : *week)
            if (std::ranges::find(day_paths, r.path) == day_paths.end()) rest.push_back(r);
        EXPECT_EQ(both->on_this_day, *day) << now.time_since_epoch().count();
        EXPECT_EQ(both->this_week, rest) << now.time_since_epoch().count();
    }
    const auto july = get_memory_photos(*db, utc(2025y / July / 4, 10h));
    // Newest first goes by text: after the shared 2020-07-04 an x sorts above a space, and the
    // time with an offset sorts above the same time without one.
    EXPECT_EQ(paths(july->on_this_day), (std::vector<std::string>{"/f", "/o", "/a", "/b"}));
    // /c lies within three days of 4 July at noon, /d one second too early, and /e in the current
    // year. The photos of the day itself are already in the other list.
    EXPECT_EQ(paths(july->this_week), (std::vector<std::string>{"/c"}));
}

TEST_F(TzBerlinDates, MomentsAreDatedEmbeddedPhotosOldestFirst) {
    // /c has no embedding and /d no date, so each fails exactly one condition. /b is inserted
    // before the older /a, so the expected order has to come from the query.
    exec(R"(INSERT INTO photos (image_id, path, datetime, has_embedding, blur_score) VALUES
        ('1', '/b', '2024-01-02 00:00:00', 1, 0.5), ('2', '/a', '2023-01-01 00:00:00', 1, 2),
        ('3', '/c', '2022-01-01 00:00:00', 0, 1), ('4', '/d', '', 1, 1))");
    auto moments = get_photos_for_moments(*db);
    ASSERT_TRUE(moments) << moments.error().message;
    EXPECT_EQ(*moments, (std::vector<MomentPhoto>{{"/a", "2023-01-01 00:00:00", 2.0}, {"/b", "2024-01-02 00:00:00", 0.5}}));
}
