/*
 * Takes smart-album rules from their JSON text down to the photos they select. The first tests
 * need no database: they check what the reader accepts, its error texts, and the SQL fragments,
 * bound values and date bounds a rule turns into. The fixture's tests then run rules on a small
 * seeded library, compare listings, ids and counts with plain SQL asking the same question, and
 * read SQLite's query plans to pin down which index answers. Tables of cases carry a `why` text
 * that names the failing row, and helpers turn errors into text so that they show up as ordinary
 * mismatches.
 */
#include "service/albums/smart_album_rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/local_time.hpp"
#include "db/photo_listing.hpp"
#include "db/sql/sql_query.hpp"
#include "records/json_codec.hpp"
#include "unit/db/db_fixture.hpp"

using namespace qm;
using namespace qm::service;
using namespace std::chrono;

namespace {

// Parses and writes the rule back, so one table can hold both accepted and refused texts. Writing
// it back also shows what the reader filled in: a rule without match_all comes out with
// "match_all":true, and positional arrays come out as named members.
std::string read(std::string_view text) {
    auto r = parse_smart_album_rule(text);
    if (!r) return "error: " + r.error().message;
    return json::to_text(*r);
}

// For tests that need a rule rather than a verdict on the text. A parse error is recorded as a
// failure without stopping the test, and a default rule is handed back; gtest's fatal ASSERT_
// macros can't be used here because they need a function that returns void.
SmartAlbumRule rule_of(std::string_view text) {
    auto r = parse_smart_album_rule(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
    return r ? *r : SmartAlbumRule{};
}

// Keeps the bound type visible in the text: strings are quoted, integers are bare and doubles end
// in f, so a bound 87.0 reads "87f" and can't pass for the integer 87. Quotes inside a string are
// left as they are, since the result is only compared and never run.
std::string value_text(const core::SqlValue& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using X = std::remove_cvref_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::string>) return "'" + x + "'";
            else if constexpr (std::is_same_v<X, std::int64_t>) return std::to_string(x);
            else if constexpr (std::is_same_v<X, double>) return fmt::format("{}f", x);
            else return "?";
        },
        v);
}

// "condition | v1, v2, ..."
std::string compiled(std::string_view text, system_clock::time_point now = system_clock::now()) {
    // The clock matters only to relative_date conditions; a test that compares against a date must
    // pass its own `now`, or the two sides could fall on different days around midnight.
    const RuleSql sql = rule_to_sql(rule_of(text), now);
    std::string out = sql.condition.text() + " |";
    // Each value brings its own leading space, so a rule that binds nothing ends in " |" with no
    // trailing space.
    for (const auto& v : sql.values) out += " " + value_text(v);
    return out;
}

// getenv gives null for an unset variable, and a string_view must not be built from null, so that
// test comes first.
bool in_shanghai() {
    const char* tz = std::getenv("TZ");
    return tz != nullptr && std::string_view(tz) == "Asia/Shanghai";
}

}  // namespace

// Holds the reader to exact forms and wording. Where a message ends in a column, it is that of the
// bracket closing the short condition: in {"conditions":[["color",1,2]]} that bracket is the 28th
// character, and with ["year"] in its place it is the 23rd.
TEST(RuleReader, StrictFormsAndTheirErrorTexts) {
    struct Case { std::string got; std::string want; const char* why; };
    // `got` is computed while the table is built, so each text has been parsed before the loop
    // below starts. The number cases sit on the limits of an unsigned 32-bit count: -1 is below
    // it, 4294967296 is 2^32 and so one past its end, and 4.5 is refused rather than rounded.
    const Case cases[] = {
        {read(R"({"conditions":[["color",1,2,3,4.5],["favorite"],["year",2024]]})"),
         R"({"conditions":[{"type":"color","r":1,"g":2,"b":3,"tolerance":4.5},{"type":"favorite"},{"type":"year","year":2024}],"match_all":true})",
         "positional conditions"},
        {read(R"([[["tag","cat"]],false])"), R"({"conditions":[{"type":"tag","name":"cat"}],"match_all":false})",
         "positional rule and condition"},
        {read(R"({"conditions":[["color",1,2]]})"),
         "error: invalid length 2, expected struct variant RuleCondition::Color with 4 elements at line 1 column 28",
         "too few fields"},
        {read(R"({"conditions":[["year"]]})"),
         "error: invalid length 0, expected struct variant RuleCondition::Year with 1 element at line 1 column 23",
         "one field, singular"},
        {read(R"({"conditions":[["year",1,2]]})"), "error: trailing characters", "too many fields (the text reader's word)"},
        {read(R"({"conditions":[[]]})"), "error: missing field `type`", "an empty positional condition"},
        {read(R"({"conditions":[["Year",1]]})"),
         "error: unknown variant `Year`, expected one of `date_range`, `year`, `month`, `relative_date`, `location`, "
         "`camera`, `tag`, `rating_min`, `favorite`, `color`",
         "kind words are exact in the positional form too"},
        {read(R"({"conditions":[[7]]})"), "error: invalid type: integer `7`", "a kind that is no word"},
        {read("3"), "error: invalid type: integer `3`, expected struct SmartAlbumRule at line 1 column 1",
         "a rule that is no object"},
        {read(R"({"conditions":[3]})"), "error: invalid type: integer `3`, expected internally tagged enum RuleCondition",
         "a condition that is no object"},
        {read(R"({"conditions":[],"match_all":null})"), "error: invalid type: null", "match_all null"},
        {read(R"({"conditions":[{"type":"rating_min","value":4.5}]})"), "error: invalid type: floating point `4.5`",
         "a fraction"},
        {read(R"({"conditions":[{"type":"rating_min","value":-1}]})"), "error: invalid value: integer `-1`",
         "a negative count"},
        {read(R"({"conditions":[{"type":"rating_min","value":4294967296}]})"), "error: invalid value: integer",
         "beyond u32"},
        {read(R"({"conditions":[{"type":"color","g":0,"b":0,"tolerance":1}]})"), "error: missing field `r`",
         "the first missing field in order"},
        {read(R"({"conditions":[{"type":"favorite","id":"x"}],"name":"ignored"})"),
         R"({"conditions":[{"type":"favorite"}],"match_all":true})", "unknown members are skipped"},
        {read(R"({"conditions":[{"type":"year","year":2024}]}  x)"), "error: trailing characters", "text after the rule"},
        {read(R"({"conditions":[{"type":"date_range","start":"whenever","end":""}]})"),
         R"({"conditions":[{"type":"date_range","start":"whenever","end":""}],"match_all":true})",
         "dates are not examined while reading"},
    };
    for (const auto& c : cases) {
        // A refusal is compared by its beginning, because some rows give only the first part of
        // the message. An accepted rule is compared whole, so an extra or reordered member in the
        // written JSON fails.
        if (c.want.starts_with("error: ")) EXPECT_TRUE(c.got.starts_with(c.want)) << c.why << "\n  got: " << c.got;
        else EXPECT_EQ(c.got, c.want) << c.why;
    }
    // The four preset rules read.
    for (const char* preset : {R"({"conditions":[{"type":"relative_date","days":30}],"match_all":true})",
                               R"({"conditions":[{"type":"favorite"}],"match_all":true})",
                               R"({"conditions":[{"type":"rating_min","value":4}],"match_all":true})",
                               R"({"conditions":[{"type":"rating_max","value":0}],"match_all":true})"})
        EXPECT_TRUE(parse_smart_album_rule(preset)) << preset;
}

// Pins the exact SQL text and the order of the values, which must follow the question marks from
// left to right: the values are bound by position, so a fragment that moved without its values
// would compare the wrong columns.
TEST(RuleToSql, FragmentsJoinAndBindInOrder) {
    struct Case { const char* rule; std::string want; const char* why; };
    // The colour row by hand, for 255,0,6: lightness is 261/3 = 87, the first chroma axis is
    // (510-0-6)/2 = 252 and the second is 0.866 * (0-6) = -5.196. A chroma of about 252 is past
    // 60, where the lightness weight bottoms out at 0.5, so its square 0.25 is bound. In the OR
    // row no brackets are needed around the two date tests, since SQL's AND binds tighter than OR.
    const Case cases[] = {
        {R"({"conditions":[],"match_all":false})", "1=1 |", "no conditions: every photo"},
        {R"({"conditions":[{"type":"camera","model":"X"},{"type":"rating_min","value":4}]})",
         "camera = ? AND rating >= ? | 'X' 4", "match_all absent joins with AND"},
        {R"({"conditions":[{"type":"camera","model":"X"},{"type":"date_range","start":"2024-03","end":"2024-05"}],"match_all":false})",
         "camera = ? OR datetime >= ? AND datetime < ? | 'X' '2024-03-01 00:00:00' '2024-06-01 00:00:00'",
         "OR keeps each fragment's meaning"},
        {R"({"conditions":[{"type":"year","year":800},{"type":"month","year":800,"month":3},{"type":"month","year":2024,"month":13}]})",
         "datetime LIKE ? AND datetime LIKE ? AND datetime LIKE ? | '800-%' '0800-03-%' '2024-13-%'", "year and month patterns"},
        {R"({"conditions":[{"type":"location","keyword":"杭_%"}]})",
         "(location, location_district) IN (SELECT location, location_district FROM photo_place_counts WHERE location "
         "LIKE ? OR location_district LIKE ?) | '%杭_%%' '%杭_%%'",
         "keyword unescaped, bound twice"},
        {R"({"conditions":[{"type":"tag","name":"x' OR 1=1 --"}]})",
         "EXISTS (SELECT 1 FROM tags t WHERE t.path = photos.path AND t.name = ?) | 'x' OR 1=1 --'",
         "a hostile name stays a value"},
        {R"({"conditions":[{"type":"favorite"}]})", "EXISTS (SELECT 1 FROM favorites f WHERE f.path = photos.path) |",
         "favorite binds nothing"},
        {R"({"conditions":[{"type":"color","r":255,"g":0,"b":6,"tolerance":-2.5}]})",
         "EXISTS (SELECT 1 FROM photo_colors c WHERE c.path = photos.path AND ? * ((c.r + c.g + c.b) / 3.0 - ?) * "
         "((c.r + c.g + c.b) / 3.0 - ?) + ((2 * c.r - c.g - c.b) / 2.0 - ?) * ((2 * c.r - c.g - c.b) / 2.0 - ?) + "
         "(0.8660254037844386 * (c.g - c.b) - ?) * (0.8660254037844386 * (c.g - c.b) - ?) <= ? * ? + 1e-9) | "
         "0.25f 87f 87f 252f 252f -5.196152422706632f -5.196152422706632f -2.5f -2.5f",
         "the lightness's weight, the colour's lightness and chroma plane, each twice, then the tolerance twice"},
    };
    for (const auto& c : cases) EXPECT_EQ(compiled(c.rule), c.want) << c.why;
}

// An end that reads as a month or a day becomes the first instant after it and is exclusive, so
// "2024-02-29" ends before 2024-03-01 00:00:00. An end that doesn't read keeps its text, gets "
// 23:59:59" and is inclusive. The start is never refused: a seven-byte text gets "-01 00:00:00",
// other texts just " 00:00:00".
TEST(RuleToSql, DateRangeBounds) {
    struct Case { const char* start; const char* end; const char* want_start; const char* want_end; bool exclusive; const char* why; };
    // The end of 9999 is kept as an inclusive last second because the dates are compared as text:
    // the next instant would begin "10000-", which sorts before "2024-" and would empty the range.
    const Case cases[] = {
        {"2024-03", "2024-05", "2024-03-01 00:00:00", "2024-06-01 00:00:00", true, "months"},
        {"2024-01-15", "2024-12", "2024-01-15 00:00:00", "2025-01-01 00:00:00", true, "December rolls over"},
        {"2024-01-01", "2024-02-29", "2024-01-01 00:00:00", "2024-03-01 00:00:00", true, "leap day"},
        {"2024-01-01", "2023-12-31", "2024-01-01 00:00:00", "2024-01-01 00:00:00", true, "year end"},
        {"2024-01-01", "2024-1-5", "2024-01-01 00:00:00", "2024-01-06 00:00:00", true, "one-digit month and day"},
        {"", "2024/05", " 00:00:00", "2024-06-01 00:00:00", true, "the fifth byte is not looked at; empty start"},
        {"x", "2024-13", "x 00:00:00", "2024-13 23:59:59", false, "month 13"},
        {"x", "", "x 00:00:00", " 23:59:59", false, "empty end"},
        {"x", "soon", "x 00:00:00", "soon 23:59:59", false, "no date"},
        {"x", "2023-02-29", "x 00:00:00", "2023-02-29 23:59:59", false, "a day that does not exist"},
        {"x", "2024-05-01 ", "x 00:00:00", "2024-05-01  23:59:59", false, "nothing may follow the day"},
        {"x", "2024-é1", "x 00:00:00", "2024-é1 23:59:59", false, "seven bytes split inside a character"},
        {"x", "9999-12", "x 00:00:00", "9999-12-31 23:59:59", false, "past 9999: its last second, kept"},
        {"x", "9999-12-31", "x 00:00:00", "9999-12-31 23:59:59", false, "the last day of 9999"},
        {"x", "-012-03", "x 00:00:00", "-0012-04-01 00:00:00", true, "a signed year"},
    };
    for (const auto& c : cases) {
        // The flag is checked beside the text because the two go together: the same end text read
        // with the other comparison would gain or lose the photos taken at exactly that second.
        const auto b = date_range_bounds(c.start, c.end);
        EXPECT_EQ(b.start, c.want_start) << c.why;
        EXPECT_EQ(b.end, c.want_end) << c.why;
        EXPECT_EQ(b.end_exclusive, c.exclusive) << c.why;
    }
}

// Uses the machine's own time zone, whichever it is, by getting the expected dates from the same
// local conversion. `now` is read once and shared, so a midnight passing during the test can't set
// the two sides a day apart.
TEST(RuleToSql, RelativeDatesUseTheLocalCalendar) {
    const auto now = system_clock::now();
    // Pads to 2024-03-05 rather than 2024-3-5, the shape of the stored dates, because the cutoff
    // is compared with them as text.
    auto local_date = [](system_clock::time_point t) {
        const auto l = platform::to_local(t);
        return fmt::format("{:04}-{:02}-{:02}", l.year, l.month, l.day);
    };
    EXPECT_EQ(relative_date_cutoff(0, now), local_date(now));
    // The expected day is found by moving the instant back 720 hours and only then converting it
    // to local time.
    EXPECT_EQ(relative_date_cutoff(30, now), local_date(now - hours(24 * 30)));
    // That many days is about 11.8 million years. The result is an empty text rather than an
    // error, and `datetime >= ''` holds for each non-null text, so such a rule leaves no dated or
    // undated photo out.
    EXPECT_EQ(relative_date_cutoff(4'294'967'295u, now), "") << "beyond the calendar binds the empty text";
    EXPECT_EQ(compiled(R"({"conditions":[{"type":"relative_date","days":0}]})", now),
              "datetime >= ? | '" + local_date(now) + "'");
}

// Fixes the zone so that the dates can be written out by hand. Shanghai is eight hours ahead of
// UTC, so 20:00 UTC on March 1st is already the 2nd there; a cutoff taken from the UTC date would
// give 2024-03-01 for 0 days and 2024-02-29 for 1.
TEST(RuleToSql, TzShanghaiCutoffIsTheLocalDate) {
    if (!in_shanghai()) GTEST_SKIP() << "runs with TZ=Asia/Shanghai (tests.cmake)";
    const auto now = sys_days(year_month_day(year(2024), month(3), day(1))) + hours(20);  // 04:00 on the 2nd there
    EXPECT_EQ(relative_date_cutoff(0, now), "2024-03-02");
    EXPECT_EQ(relative_date_cutoff(1, now), "2024-03-01");
    // Beyond the clock type's reach (before 1678) the calendar still counts: 400 Gregorian years
    // are exactly 146,097 days.
    const auto noon = sys_days(year_month_day(year(2024), month(3), day(1))) + hours(12);
    // Noon UTC is evening in Shanghai, well away from midnight on both sides, so a slightly
    // different historical offset can't tip the result into a neighbouring day.
    EXPECT_EQ(relative_date_cutoff(146'097, noon), "1624-03-01");
    // 500 cycles are 200,000 years, and 2024 - 200,000 = -197976, still written as a date. The
    // next check goes back 1000 cycles to -397976, which is past the range and gives the empty
    // text. Both day counts fit in 32 bits (73,048,500 and 146,097,000), so the products don't
    // wrap.
    EXPECT_EQ(relative_date_cutoff(146'097u * 500, noon), "-197976-03-01");
    EXPECT_EQ(relative_date_cutoff(146'097u * 1000, noon), "");
}

// A library of four photos in which each condition kind separates some from the others. Tests that
// need more rows add them to these; those that need exact colours empty the photo and colour
// tables first.
class RuleQueries : public DbTest {
protected:
    // The base set-up comes first, since exec needs the database it prepares. The rows sit on
    // edges: /old.jpg is one second before a new year, /undated.jpg has an empty date and a rating
    // of 0, /mid.jpg has a city but an empty district, and just two photos have a colour row.
    void SetUp() override {
        DbTest::SetUp();
        exec(R"(
            INSERT INTO photos (image_id, path, datetime, camera, location, location_district, rating) VALUES
                ('1', '/new.jpg', '2024-06-01 08:00:00', 'X100', '杭州', '西湖区', 4),
                ('2', '/mid.jpg', '2024-03-15 12:00:00', 'X100', '上海', '', 2),
                ('3', '/old.jpg', '2023-12-31 23:59:59', 'Pixel', '', '', 5),
                ('4', '/undated.jpg', '', 'Pixel', '', '', 0);
            INSERT INTO tags (name, path) VALUES ('cat', '/new.jpg'), ('dog', '/new.jpg'), ('cat', '/old.jpg');
            INSERT INTO favorites (path) VALUES ('/mid.jpg');
            INSERT INTO photo_colors (path, r, g, b) VALUES ('/new.jpg', 200, 10, 10), ('/old.jpg', 10, 10, 200);
        )");
    }
    // Joins the paths with commas in the order they were returned, so comparing the text checks
    // the order along with the set. No match gives an empty string, and a failed query gives its
    // message, which can't equal a list of paths. The default camera mode is the exact-name one.
    std::string paths(std::string_view rule, CameraMatch camera = CameraMatch::whole_name) {
        auto r = query_smart_album_paths(db.get(), rule_of(rule), PathOrder::newest_first, camera);
        if (!r) return "error: " + r.error().message;
        std::string out;
        for (const auto& p : *r) out += (out.empty() ? "" : ",") + p;
        return out;
    }
};

// Runs rules end to end on the fixture's rows. The date ranges show the exclusive end at work: an
// end of 2024-03-15 is stored as before 2024-03-16 00:00:00 and keeps the noon photo, and an end
// of 2023-12 is before 2024-01-01 00:00:00 and keeps 23:59:59 on the 31st.
TEST_F(RuleQueries, MatchesNewestFirst) {
    struct Case { const char* rule; const char* want; const char* why; };
    const Case cases[] = {
        {R"({"conditions":[]})", "/new.jpg,/mid.jpg,/old.jpg,/undated.jpg", "every photo, undated last"},
        {R"({"conditions":[{"type":"tag","name":"cat"},{"type":"tag","name":"dog"}]})", "/new.jpg", "both tags"},
        {R"({"conditions":[{"type":"camera","model":"Pixel"},{"type":"favorite"}],"match_all":false})",
         "/mid.jpg,/old.jpg,/undated.jpg", "either condition"},
        {R"({"conditions":[{"type":"date_range","start":"2024-01","end":"2024-03-15"}]})", "/mid.jpg", "an end day counts whole"},
        {R"({"conditions":[{"type":"date_range","start":"2023-12-31","end":"2023-12"}]})", "/old.jpg", "the last second of a month"},
        {R"({"conditions":[{"type":"year","year":2024}]})", "/new.jpg,/mid.jpg", "year"},
        {R"({"conditions":[{"type":"month","year":2024,"month":3}]})", "/mid.jpg", "month"},
        {R"({"conditions":[{"type":"location","keyword":"西湖"}]})", "/new.jpg", "district matches"},
        {R"({"conditions":[{"type":"location","keyword":""}]})", "/new.jpg,/mid.jpg,/old.jpg,/undated.jpg",
         "an empty keyword matches every non-null place"},
        {R"({"conditions":[{"type":"rating_min","value":4}]})", "/new.jpg,/old.jpg", "rating"},
        // 200,10,10 against 190,10,10: 10 more chroma, 3.3 more lightness (counting half): 10.14.
        {R"({"conditions":[{"type":"color","r":190,"g":10,"b":10,"tolerance":10.2}]})", "/new.jpg", "within the distance"},
        {R"({"conditions":[{"type":"color","r":190,"g":10,"b":10,"tolerance":10.1}]})", "", "just outside"},
        {R"({"conditions":[{"type":"color","r":200,"g":10,"b":10,"tolerance":0}]})", "/new.jpg", "0: the colour itself"},
        {R"({"conditions":[{"type":"camera","model":"x100"}]})", "", "camera is exact"},
        {R"({"conditions":[{"type":"location","keyword":"杭州"}]})", "/new.jpg", "the place as it is stored"},
        {R"({"conditions":[{"type":"rating_max","value":0}]})", "/undated.jpg", "unrated: a rating of 0"},
        {R"({"conditions":[{"type":"rating_max","value":2},{"type":"rating_min","value":1}]})", "/mid.jpg",
         "a rating between two bounds"},
        {R"({"conditions":[{"type":"tag","name":"cat' OR '1'='1"}]})", "", "quotes are literal"},
    };
    for (const auto& c : cases) EXPECT_EQ(paths(c.rule), c.want) << c.why;

    // value_or(99) turns a failed count into a number none of these small libraries can reach, so
    // an error fails the comparison instead of passing for an empty result.
    EXPECT_EQ(count_smart_album_matches(*db, rule_of(R"({"conditions":[{"type":"camera","model":"X100"}]})")).value_or(99), 2u);
    const SmartAlbumRule all = rule_of(R"({"conditions":[]})");
    // Skips one row and takes two: of the four photos newest first, that leaves the second and
    // third. The order clause is made from the same rule that is queried, because it depends on
    // the rule's conditions.
    auto rows = query_smart_album_rows(*db, all, 1, 2, newest_first_order(all));
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(rows->at(0).path, "/mid.jpg");
    EXPECT_EQ(rows->at(1).path, "/old.jpg");

    // A null database must come back as an error with this text, not be dereferenced. The ASSERT
    // on the result stops the test before error() could be called on a success.
    auto unset = query_smart_album_paths(nullptr, rule_of(R"({"conditions":[]})"));
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().message, "数据库未初始化");
}

// A favourites or a tag rule's count reads its own rows and finds their photos by path: a test
// made for each photo read all of a million photos to count a handful (the "Favourites" album's
// count at every page load). The plans are those of a library without statistics, as the
// application's.
TEST_F(RuleQueries, FavouriteTagAndColourCountsFindTheirPhotosByPathNotByAWalkOfEveryPhoto) {
    // None of these rules has a camera condition, so the camera mode passed below has no bearing
    // on the plans.
    for (const char* rule : {R"({"conditions":[{"type":"favorite"}]})", R"({"conditions":[{"type":"tag","name":"cat"}]})",
                             R"({"conditions":[{"type":"favorite"},{"type":"rating_min","value":4}]})",
                             R"({"conditions":[{"type":"color","r":200,"g":10,"b":10,"tolerance":5}]})"}) {
        const RuleSql sql = rule_to_count_sql(rule_of(rule), CameraMatch::part_of_name);
        std::string text = "EXPLAIN QUERY PLAN SELECT COUNT(*) FROM photos WHERE " + sql.condition.text();
        for (const auto& v : sql.values) {  // the plan is the same for any value: each one inlined
            // Replaces the first question mark left in the text each time, so values land in
            // binding order. It relies on no inlined value containing a question mark itself. The
            // ASSERT stops the test if there are more values than placeholders, before replace is
            // called with npos.
            const auto at = text.find('?');
            ASSERT_NE(at, std::string::npos);
            text.replace(at, 1, std::holds_alternative<std::string>(v)  ? "'" + std::get<std::string>(v) + "'"
                                : std::holds_alternative<double>(v) ? fmt::format("{}", std::get<double>(v))
                                                                    : std::to_string(std::get<std::int64_t>(v)));
        }
        // EXPLAIN QUERY PLAN returns four columns, and the last, index 3, is the readable step,
        // such as "SEARCH photos USING ...".
        const auto plan = column(text, 3);
        std::string joined;
        for (const auto& line : plan) joined += line + "; ";
        // SQLite writes SCAN for a walk through a whole table or index and SEARCH for a lookup, so
        // this text must be absent whether the walk would use the table or one of its indexes.
        EXPECT_EQ(joined.find("SCAN photos"), std::string::npos) << rule << ": " << joined;
    }
    // The plan checks alone would pass for a statement that finds the wrong photos, so the counts
    // are checked too: one favourite, two photos tagged cat, and one colour within 10.2.
    EXPECT_EQ(count_smart_album_matches(*db, rule_of(R"({"conditions":[{"type":"favorite"}]})")).value_or(99), 1u);
    EXPECT_EQ(count_smart_album_matches(*db, rule_of(R"({"conditions":[{"type":"tag","name":"cat"}]})")).value_or(99), 2u);
    EXPECT_EQ(count_smart_album_matches(*db, rule_of(R"({"conditions":[{"type":"color","r":190,"g":10,"b":10,"tolerance":10.2}]})"))
                  .value_or(99),
              1u);
}

// A place matches part of its name, which no index narrows: the distinct places are tested, and
// the count and the newest-first ids of the sidebar's listing look their photos up in the place
// index, neither it nor the photos read whole.
TEST_F(RuleQueries, APlaceIsFoundFromTheDistinctPlacesThroughThePlaceIndex) {
    const SmartAlbumRule rule = rule_of(R"({"conditions":[{"type":"location","keyword":"上海"}]})");
    // Builds the statement's plan from a select, the rule's condition and an optional order. The
    // same literal can stand in for each placeholder because a rule with one location condition
    // binds just its keyword pattern, twice; the loop ends since the literal has no question mark.
    const auto plan_of = [&](std::string select, const RuleSql& sql, std::string_view order) {
        std::string text = "EXPLAIN QUERY PLAN " + select + std::string(sql.condition.text()) + std::string(order);
        for (std::size_t at; (at = text.find('?')) != std::string::npos;) text.replace(at, 1, "'%上海%'");
        std::string joined;
        for (const auto& line : column(text, 3)) joined += line + "; ";
        return joined;
    };
    // Count and listing are compiled by different functions, so each gets its own plan check. The
    // listing here selects only the id.
    for (const std::string& plan :
         {plan_of("SELECT COUNT(*) FROM photos WHERE ", rule_to_count_sql(rule, CameraMatch::whole_name), ""),
          plan_of("SELECT id FROM photos WHERE ", rule_to_listing_sql(rule), newest_first_order(rule).text())})
    {
        // COVERING means the index entries hold everything the statement needs, so the photos
        // table isn't opened. Selecting a further column, such as the path, would lose that word
        // from the plan.
        EXPECT_NE(plan.find("SEARCH photos USING COVERING INDEX idx_photos_place_datetime"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("SCAN photos"), std::string::npos) << plan;
    }
    EXPECT_EQ(count_smart_album_matches(*db, rule).value_or(99), 1u);
    EXPECT_EQ(paths(R"({"conditions":[{"type":"location","keyword":"上海"}]})"), "/mid.jpg");
}

// The place test on the distinct places takes the photos the test of each photo's own place took,
// alone and among other conditions, in every form a rule is read in (listing, count, ids).
TEST_F(RuleQueries, APlaceMatchesWhatLikeOnEachPhotoMatched) {
    // Adds places that tell the ways of matching apart: a city name longer than the keyword (上海市
    // for 上海), a second photo at a place already in the library so that one distinct place stands
    // for two photos, and a name with a percent sign in it.
    exec(R"(
        INSERT INTO photos (image_id, path, datetime, location, location_district) VALUES
            ('5', '/pudong.jpg', '2022-05-01 09:00:00', '上海市', '浦东新区'),
            ('6', '/west.jpg', '2024-02-01 09:00:00', '杭州', '西湖区'),
            ('7', '/percent.jpg', '2021-01-01 09:00:00', '100%纯', '');
        INSERT INTO tags (name, path) VALUES ('cat', '/west.jpg');
    )");
    // The plain form of the question, asked of each photo's own columns. The brackets matter:
    // without them, " AND ..." added after it would bind to the district test alone. The keyword
    // goes in unescaped, as the rule's own pattern does, so "%" becomes '%%%' and matches any
    // non-null place on both sides.
    const auto like = [](std::string_view keyword) {
        return fmt::format("(location LIKE '%{0}%' OR location_district LIKE '%{0}%')", keyword);
    };
    struct Case { std::string rule; std::string where; const char* why; };
    // The rows with an OR check that the place test keeps its meaning beside a neighbour that can
    // hold without it: with 西湖 or a rating of 5, /old.jpg is taken although it has no place.
    const Case cases[] = {
        {R"({"conditions":[{"type":"location","keyword":""}]})", like(""), "empty: every photo, placed or not"},
        {R"({"conditions":[{"type":"location","keyword":"西湖"}]})", like("西湖"), "only districts hold it"},
        {R"({"conditions":[{"type":"location","keyword":"上海"}]})", like("上海"), "part of a city's name"},
        {R"({"conditions":[{"type":"location","keyword":"巴黎"}]})", like("巴黎"), "no place holds it"},
        {R"({"conditions":[{"type":"location","keyword":"%"}]})", like("%"), "a wildcard keyword, as before"},
        {R"({"conditions":[{"type":"location","keyword":"杭州"},{"type":"date_range","start":"2024-03","end":"2024-12"}]})",
         like("杭州") + " AND datetime >= '2024-03-01 00:00:00' AND datetime < '2025-01-01 00:00:00'", "and a date range"},
        {R"({"conditions":[{"type":"location","keyword":""},{"type":"date_range","start":"2024-01","end":"2024-12"}]})",
         like("") + " AND datetime >= '2024-01-01 00:00:00' AND datetime < '2025-01-01 00:00:00'",
         "empty and a date range"},
        {R"({"conditions":[{"type":"location","keyword":"西湖"},{"type":"rating_min","value":5}],"match_all":false})",
         like("西湖") + " OR rating >= 5", "or a rating"},
        {R"({"conditions":[{"type":"favorite"},{"type":"location","keyword":"浦东"}],"match_all":false})",
         "path IN (SELECT path FROM favorites) OR " + like("浦东"), "or a favourite (found by path)"},
        {R"({"conditions":[{"type":"location","keyword":"杭州"},{"type":"tag","name":"cat"}]})",
         like("杭州") + " AND path IN (SELECT path FROM tags WHERE name = 'cat')", "and a tag"},
    };
    for (const auto& c : cases) {
        const SmartAlbumRule rule = rule_of(c.rule);
        std::string want;
        for (const auto& p : column("SELECT path FROM photos WHERE " + c.where + " ORDER BY datetime DESC, id DESC"))
            want += (want.empty() ? "" : ",") + p;
        EXPECT_EQ(paths(c.rule), want) << c.why;
        // The ids are asked for by a separate statement with the same filter and order, and come
        // back as text, which is why the query's numbers are turned into strings before they are
        // compared.
        const auto want_ids = column("SELECT id FROM photos WHERE " + c.where + " ORDER BY datetime DESC, id DESC");
        auto ids = query_smart_album_ids(*db, rule);
        ASSERT_TRUE(ids) << ids.error().message;
        std::vector<std::string> got_ids;
        for (auto id : *ids) got_ids.push_back(std::to_string(id));
        EXPECT_EQ(got_ids, want_ids) << c.why;
        // The count is held against the length of the plain SQL's result, so listing, ids and
        // count must agree on one number.
        EXPECT_EQ(count_smart_album_matches(*db, rule).value_or(99), want_ids.size()) << c.why;
    }
}

// The sidebar's camera filter picks one of the library's cameras, by its whole stored name; an
// album's rule is typed in its editor and finds part of a name in any letter case, the way the
// editor's examples read ("iPhone" for "Apple iPhone 13").
// The palette's swatches catch the photos a person calls that colour: the Blue swatch (52,152,219
// within 100) takes a saturated and a dark blue, which RGB distance put 106 and 180 away, and
// leaves the greys, which stood nearer in RGB; the Gray and Black swatches (within 55) take
// their greys by lightness.
TEST_F(RuleQueries, ColourSwatchesMeasureWhereHueCounts) {
    // Distances worked out for two edge cases. Navy (30,45,110) is 94.7 from the Blue swatch: 86
    // and 1.7 along the chroma axes, and 79.3 of lightness counted half. Mid-grey is 58.0 from the
    // Black swatch, just outside 55, while 10,10,10 is 49.5 away and inside.
    struct Photo { const char* path; int r, g, b; };
    const Photo photos[] = {{"/blue.jpg", 32, 48, 208}, {"/navy.jpg", 30, 45, 110},   {"/sky.jpg", 52, 152, 219},
                            {"/grey.jpg", 149, 165, 166}, {"/mid-grey.jpg", 128, 128, 128}, {"/white.jpg", 236, 240, 241},
                            {"/red.jpg", 231, 76, 60},    {"/purple.jpg", 155, 89, 182},
                            {"/black.jpg", 10, 10, 10}};
    // The fixture's own red and blue photos would otherwise turn up among the swatches' matches.
    exec("DELETE FROM photos; DELETE FROM photo_colors;");
    for (const auto& p : photos) {
        add_photo(p.path);
        exec(fmt::format("INSERT INTO photo_colors (path, r, g, b) VALUES ('{}', {}, {}, {})", p.path, p.r, p.g, p.b));
    }
    // Returns the matches in alphabetical order, so the expected lists can be written without
    // regard to dates. It goes through paths(), so a query error arrives as one odd element and
    // fails the comparison.
    const auto matching = [&](int r, int g, int b, double tolerance) {
        auto got = paths(fmt::format(R"({{"conditions":[{{"type":"color","r":{},"g":{},"b":{},"tolerance":{}}}]}})", r, g,
                                     b, tolerance));
        std::vector<std::string> v;
        // `rest` is a view into `got`, which must stay unchanged while the loop runs. At the last
        // path find gives npos, substr then takes the remainder whole, and the emptied view ends
        // the loop; an empty result never enters it.
        for (std::string_view rest = got; !rest.empty();) {
            const auto cut = rest.find(',');
            v.emplace_back(rest.substr(0, cut));
            rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        }
        std::ranges::sort(v);
        return v;
    };
    using V = std::vector<std::string>;
    // The same photo may belong to two swatches: navy is listed under Blue here and under Black
    // below.
    EXPECT_EQ(matching(52, 152, 219, 100), (V{"/blue.jpg", "/navy.jpg", "/sky.jpg"})) << "Blue";
    EXPECT_EQ(matching(149, 165, 166, 55), (V{"/grey.jpg", "/mid-grey.jpg"})) << "Gray";
    EXPECT_EQ(matching(44, 62, 80, 55), (V{"/black.jpg", "/navy.jpg"})) << "Black";
    EXPECT_EQ(matching(236, 240, 241, 55), (V{"/white.jpg"})) << "White";
    EXPECT_EQ(matching(231, 76, 60, 100), (V{"/red.jpg"})) << "Red";
}

// The distance without its roots takes the colours the chroma distance with them took, both ways
// a rule is run (the colour rows read first through the index's range, or a test made for each
// photo): every swatch and a few greys against a grid of colours, and the colours on the edge.
TEST_F(RuleQueries, AColourMatchesTheColoursTheChromaDistanceWithItsRootsTook) {
    // The grid runs from 0 to 255 in steps of 15, which is 18 values for each channel and 18 * 18
    // * 18 = 5832 colours, each with one photo. A path spells out its colour, so /15-0-255 says
    // what was matched when a list differs.
    exec("DELETE FROM photos; DELETE FROM photo_colors;");
    exec(R"(
        WITH RECURSIVE v(x) AS (SELECT 0 UNION ALL SELECT x + 15 FROM v WHERE x < 255),
             grid(path, r, g, b) AS (SELECT '/' || r.x || '-' || g.x || '-' || b.x, r.x, g.x, b.x FROM v r, v g, v b)
        INSERT INTO photos (image_id, path, datetime) SELECT path, path, '2024-01-01 00:00:00' FROM grid;
        WITH RECURSIVE v(x) AS (SELECT 0 UNION ALL SELECT x + 15 FROM v WHERE x < 255)
        INSERT INTO photo_colors (path, r, g, b) SELECT '/' || r.x || '-' || g.x || '-' || b.x, r.x, g.x, b.x FROM v r, v g, v b;
    )");
    // fmt's {} writes a double with the fewest digits that read back as the same value, so a
    // tolerance like 3.1622776601683795 reaches the rule unchanged.
    const auto rule_text = [](int r, int g, int b, double tolerance) {
        return fmt::format(R"({{"conditions":[{{"type":"color","r":{},"g":{},"b":{},"tolerance":{}}}]}})", r, g, b, tolerance);
    };
    // The test as it stood: ΔC² + ΔH² with ΔH² = 2 (C₁C₂ − a₁a₂ − b₁b₂).
    const auto with_roots = [&](int r, int g, int b, double tolerance) {
        const double a = r - (g + b) / 2.0, bb = 0.8660254037844386 * (g - b), chroma = std::sqrt(a * a + bb * bb);
        // The rule colour's own chroma sets how much lightness counts: fully for a grey (chroma 0,
        // weight 1), half from a chroma of 60 up. The weight applies to the lightness difference
        // before squaring, hence w * w in the statement.
        const double w = 0.5 + 0.5 * std::max(0.0, 1.0 - chroma / 60.0), l = (r + g + b) / 3.0;
        // 17 significant digits carry a double through text without loss. The 1e-9 keeps colours
        // lying exactly on the tolerance inside when rounding pushes the sum slightly up. The
        // result is sorted by path so that it compares directly with a sorted vector.
        return column(fmt::format(
            "SELECT p.path FROM (SELECT c.path AS path, c.r - (c.g + c.b) / 2.0 AS a, 0.8660254037844386 * (c.g - c.b) AS b, "
            "(c.r + c.g + c.b) / 3.0 AS l FROM photo_colors c) p WHERE {0:.17g} * (p.l - {1:.17g}) * (p.l - {1:.17g}) + "
            "(sqrt(p.a * p.a + p.b * p.b) - {2:.17g}) * (sqrt(p.a * p.a + p.b * p.b) - {2:.17g}) + 2 * (sqrt(p.a * p.a + "
            "p.b * p.b) * {2:.17g} - p.a * {3:.17g} - p.b * {4:.17g}) <= {5:.17g} * {5:.17g} + 1e-9 ORDER BY p.path",
            w * w, l, chroma, a, bb, tolerance));
    };
    const auto sorted = [](std::vector<std::string> v) {
        std::ranges::sort(v);
        return v;
    };
    struct Swatch { int r, g, b; double tolerance; const char* why; };
    // Covers strong colours and greys, which weigh lightness differently, the corners of the
    // colour cube, and a tolerance of 300 that runs off the ends of the axes. A tolerance of -15
    // must act as 15, since it is squared in the comparison.
    const Swatch swatches[] = {
        {231, 76, 60, 100, "red"},     {230, 126, 34, 100, "orange"}, {241, 196, 15, 100, "yellow"},
        {46, 204, 113, 100, "green"},  {26, 188, 156, 100, "teal"},   {52, 152, 219, 100, "blue"},
        {155, 89, 182, 100, "purple"}, {253, 121, 168, 100, "pink"},  {160, 120, 90, 100, "brown"},
        {149, 165, 166, 55, "gray"},   {236, 240, 241, 55, "white"},  {44, 62, 80, 55, "black"},
        {0, 0, 0, 30, "pure black"},   {255, 255, 255, 30, "pure white"}, {128, 128, 128, 15, "mid grey"},
        {120, 120, 120, 15, "a grey between the grid's"}, {255, 0, 0, 300, "beyond every axis's end"},
        {135, 135, 135, -15, "a negative tolerance counts as its size"},
    };
    // Each grid photo is dated 2024-01-01, so this condition excludes none of them: adding it
    // changes how the statement finds the photos, not which ones.
    const SmartAlbumRule dated = rule_of(R"({"conditions":[{"type":"date_range","start":"2024-01","end":"2024-01"}]})");
    for (const Swatch& c : swatches) {
        const auto want = with_roots(c.r, c.g, c.b, c.tolerance);
        // Two empty lists would compare equal and prove nothing, so each swatch has to catch at
        // least one grid colour.
        EXPECT_FALSE(want.empty()) << c.why;
        SmartAlbumRule rule = rule_of(rule_text(c.r, c.g, c.b, c.tolerance));
        // PathOrder::any is enough here, as both sides are sorted before they are compared.
        auto by_path = query_smart_album_paths(db.get(), rule, PathOrder::any);
        ASSERT_TRUE(by_path) << by_path.error().message;
        EXPECT_EQ(sorted(*by_path), want) << "the colour rows first: " << c.why;
        EXPECT_EQ(count_smart_album_matches(*db, rule).value_or(0), want.size()) << c.why;
        rule.conditions.push_back(dated.conditions.front());  // a date range: a test made for each photo
        auto each = query_smart_album_paths(db.get(), rule);
        ASSERT_TRUE(each) << each.error().message;
        EXPECT_EQ(sorted(*each), want) << "a test for each photo: " << c.why;
    }

    // On the edge: the distance exactly the tolerance is within it, a step more is not; each axis.
    exec("DELETE FROM photos; DELETE FROM photo_colors;");
    struct Edge { int r, g, b; double tolerance; const char* want; const char* why; };
    // Traced for 100,100,100, a grey with weight 1: 102,99,99 differs by 3 along the first axis
    // and by nothing else. 100,103,100 differs by -1.5 and 2.598 on the chroma axes and by 1 in
    // lightness, and 2.25 + 6.75 + 1 = 10, so it needs a tolerance of √10 and drops out at 3.162.
    const Edge edges[] = {
        {128, 128, 128, 10, "/138-138-138", "lightness 10 away: exactly the tolerance"},
        {128, 128, 128, 9.999, "", "a little less"},
        {100, 100, 100, 3, "/100-100-100,/102-99-99", "3 away along a"},
        {100, 100, 100, -3, "/100-100-100,/102-99-99", "the same, the tolerance negative"},
        {100, 100, 100, 2.999, "/100-100-100", "a little less"},
        {100, 100, 100, 3.1622776601683795, "/100-100-100,/100-103-100,/102-99-99", "√10 away along a, b and lightness"},
        {100, 100, 100, 3.162, "/100-100-100,/102-99-99", "a little less"},
        {100, 100, 100, 0, "/100-100-100", "0: the colour itself"},
        {101, 100, 100, 0, "", "0: one step off is outside"},
    };
    for (const char* photo : {"/138-138-138", "/102-99-99", "/100-100-100", "/100-103-100"}) {
        int r = 0, g = 0, b = 0;
        // The path is the single source of the colour. Requiring three numbers read stops the test
        // before a mistyped path could store zeros.
        ASSERT_EQ(std::sscanf(photo, "/%d-%d-%d", &r, &g, &b), 3);
        exec(fmt::format("INSERT INTO photos (image_id, path, datetime) VALUES ('{0}', '{0}', '2024-01-01 00:00:00'); "
                         "INSERT INTO photo_colors (path, r, g, b) VALUES ('{0}', {1}, {2}, {3});",
                         photo, r, g, b));
    }
    const auto joined = [](const std::vector<std::string>& v) {
        std::string out;
        for (const auto& p : v) out += (out.empty() ? "" : ",") + p;
        return out;
    };
    for (const Edge& c : edges) {
        // The plain formula is held to the hand-written list first, so a failure shows whether the
        // expectation or the rule's SQL is at fault.
        EXPECT_EQ(joined(with_roots(c.r, c.g, c.b, c.tolerance)), c.want) << "the test as it stood: " << c.why;
        auto got = query_smart_album_paths(db.get(), rule_of(rule_text(c.r, c.g, c.b, c.tolerance)), PathOrder::any);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(joined(sorted(*got)), c.want) << c.why;
    }
}

// A colour's rows are read off the runs of cells its tolerance reaches in the cell index, not
// measured row by row over the whole colour table (a million rows: 1.1 s); a test made for each
// photo reads the photo's one colour row by its path.
TEST_F(RuleQueries, AColourReadsRunsOfTheCellIndex) {
    const SmartAlbumRule colour = rule_of(R"({"conditions":[{"type":"color","r":231,"g":76,"b":60,"tolerance":100}]})");
    // The same colour with a date range in front. The range is what makes the colour a test for
    // each photo instead of the place where the search begins.
    const SmartAlbumRule dated = rule_of(
        R"({"conditions":[{"type":"date_range","start":"2024-01","end":"2024-12"},{"type":"color","r":231,"g":76,"b":60,"tolerance":100}]})");
    // The placeholders are left in: SQLite plans a statement whose parameters aren't bound, and
    // the expected step below itself shows them as question marks.
    const auto plan_of = [&](std::string select, const RuleSql& sql, std::string_view order = "") {
        std::string joined;
        for (const auto& line : column("EXPLAIN QUERY PLAN " + select + std::string(sql.condition.text()) + std::string(order), 3))
            joined += line + "; ";
        return joined;
    };
    for (const std::string& plan :
         {plan_of("SELECT COUNT(*) FROM photos WHERE ", rule_to_count_sql(colour, CameraMatch::whole_name)),
          plan_of("SELECT id FROM photos WHERE ", rule_to_listing_sql(colour), newest_first_order(colour).text())}) {
        // The range on `cell` must appear in the step. An index walked from end to end would still
        // be called covering, yet read every colour row, which is why the scan is ruled out
        // separately.
        EXPECT_NE(plan.find("SEARCH c USING COVERING INDEX idx_photo_colors_cell (cell>? AND cell<?)"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("SCAN c"), std::string::npos) << plan;
    }
    const std::string each = plan_of("SELECT id FROM photos WHERE ", rule_to_listing_sql(dated), newest_first_order(dated).text());
    // sqlite_autoindex_..._1 is the name SQLite gives the index it makes for a table's uniqueness
    // constraint, here the one on the colour row's path.
    EXPECT_NE(each.find("SEARCH c USING INDEX sqlite_autoindex_photo_colors_1 (path=?)"), std::string::npos) << each;
    // /new.jpg (200,10,10) is 39.0 from this red: 27 and 13.9 along the chroma axes and 49 of
    // lightness counted half. The blue /old.jpg is far outside.
    EXPECT_EQ(paths(R"({"conditions":[{"type":"color","r":231,"g":76,"b":60,"tolerance":100}]})"), "/new.jpg");
}

// A rule of colour conditions alone, however they are joined, is listed and counted from the
// colour index alone: its plans name no photos table (the ids and dates are the colour rows' own).
TEST_F(RuleQueries, ColoursAloneAreListedAndCountedOffTheColourIndexAlone) {
    for (const char* text :
         {R"({"conditions":[{"type":"color","r":231,"g":76,"b":60,"tolerance":100}]})",
          R"({"conditions":[{"type":"color","r":231,"g":76,"b":60,"tolerance":100},{"type":"color","r":230,"g":126,"b":34,"tolerance":100}]})",
          R"({"conditions":[{"type":"color","r":231,"g":76,"b":60,"tolerance":100},{"type":"color","r":52,"g":152,"b":219,"tolerance":100}],"match_all":false})"}) {
        const SmartAlbumRule rule = rule_of(text);
        // These two functions give whole statements, not conditions to be put after a WHERE, so
        // EXPLAIN goes straight in front of their text.
        for (const RuleSql& sql : {match_ids_sql(rule), match_count_sql(rule)}) {
            std::string plan;
            for (const auto& line : column("EXPLAIN QUERY PLAN " + sql.condition.text(), 3)) plan += line + "; ";
            EXPECT_NE(plan.find("SEARCH c USING COVERING INDEX idx_photo_colors_cell (cell>? AND cell<?)"), std::string::npos)
                << text << ": " << plan;
            // Searching for the bare word works because the colour table and its index are spelled
            // photo_colors, which doesn't contain "photos".
            EXPECT_EQ(plan.find("photos"), std::string::npos) << text << ": " << plan;
            EXPECT_EQ(plan.find("SCAN c"), std::string::npos) << text << ": " << plan;
        }
    }
}

// The colour index's ids and dates list and count what the photos and their colour rows joined
// do, in the order "ORDER BY +datetime DESC, id DESC" gives: colour rows without a photo, photos
// without a colour, empty dates, many photos of one second, ids out of date order, dates not of
// the stored form.
TEST_F(RuleQueries, ColoursAloneListAndCountWhatThePhotosJoinedToTheirColoursDo) {
    // Eight values for each channel give 512 colours. Three of the four remainders of k get their
    // colour row before the photo exists and the last one after it, so both orders of arrival have
    // to link up. Photos go in by (k * 37) % 101, which keeps ids out of step with dates. Deleting
    // each sixth id strands colour rows, and /never-a-photo sits exactly on the Red swatch, so
    // listing unlinked rows would show at once.
    exec(R"(
        DELETE FROM photos; DELETE FROM photo_colors;
        WITH RECURSIVE v(x) AS (SELECT 0 UNION ALL SELECT x + 32 FROM v WHERE x < 224),
             grid(path, r, g, b, k) AS (SELECT '/' || r.x || '-' || g.x || '-' || b.x, r.x, g.x, b.x, (r.x * 7 + g.x * 3 + b.x) / 32
                                        FROM v r, v g, v b)
        INSERT INTO photo_colors (path, r, g, b) SELECT path, r, g, b FROM grid WHERE k % 4 <> 1;
        WITH RECURSIVE v(x) AS (SELECT 0 UNION ALL SELECT x + 32 FROM v WHERE x < 224),
             grid(path, r, g, b, k) AS (SELECT '/' || r.x || '-' || g.x || '-' || b.x, r.x, g.x, b.x, (r.x * 7 + g.x * 3 + b.x) / 32
                                        FROM v r, v g, v b)
        INSERT INTO photos (image_id, path, datetime) SELECT path, path,
            CASE k % 5 WHEN 0 THEN '' WHEN 1 THEN '2024-05-05 12:00:00' WHEN 2 THEN '2024-05-05 12:00:00'
                       ELSE printf('20%02d-01-01 00:00:00', k % 23) END
            FROM grid ORDER BY (k * 37) % 101, path;
        WITH RECURSIVE v(x) AS (SELECT 0 UNION ALL SELECT x + 32 FROM v WHERE x < 224),
             grid(path, r, g, b, k) AS (SELECT '/' || r.x || '-' || g.x || '-' || b.x, r.x, g.x, b.x, (r.x * 7 + g.x * 3 + b.x) / 32
                                        FROM v r, v g, v b)
        INSERT INTO photo_colors (path, r, g, b) SELECT path, r, g, b FROM grid WHERE k % 4 = 1;
        DELETE FROM photos WHERE id % 6 = 0;
        INSERT INTO photo_colors (path, r, g, b) VALUES ('/never-a-photo', 231, 76, 60);
        INSERT INTO photos (image_id, path, datetime) VALUES ('n1', '/no-colour', '2024-05-05 12:00:00'), ('n2', '/no-colour-2', '');
    )");
    // Both kinds of mismatch must really be in the data, or the comparison below would pass
    // without testing them. A colour row with no photo is one whose photo_id is null.
    ASSERT_NE(scalar("SELECT COUNT(*) FROM photo_colors WHERE photo_id IS NULL"), "0");
    ASSERT_NE(scalar("SELECT COUNT(*) FROM photos WHERE path NOT IN (SELECT path FROM photo_colors)"), "0");
    // Writes one condition, not a whole rule, so that the cases can put several into an array.
    const auto colour = [](int r, int g, int b, double tolerance) {
        return fmt::format(R"({{"type":"color","r":{},"g":{},"b":{},"tolerance":{}}})", r, g, b, tolerance);
    };
    const std::string red = colour(231, 76, 60, 100), orange = colour(230, 126, 34, 100), blue = colour(52, 152, 219, 100),
                      gray = colour(149, 165, 166, 55), black = colour(44, 62, 80, 55);
    struct Case { std::string rule; const char* why; };
    // Each text is the conditions array and, where needed, a match_all member after it; the
    // opening and closing braces are added when the rule is read.
    const Case cases[] = {
        {"[" + red + "]", "the Red swatch"},
        {"[" + blue + "]", "the Blue swatch"},
        {"[" + gray + "]", "the Gray swatch"},
        {"[" + black + "]", "the Black swatch"},
        {"[" + colour(64, 96, 32, 0) + "]", "a grid colour itself"},
        {"[" + colour(120, 120, 120, -40) + "]", "a negative tolerance"},
        {"[" + colour(0, 0, 0, 1000) + "]", "every colour row"},
        {"[" + red + "," + orange + "]", "two colours, both"},
        {"[" + red + "," + blue + "]", "two colours no photo has both of"},
        {"[" + red + "," + orange + "," + blue + R"(],"match_all":false)", "three colours, any"},
        {"[" + red + "," + red + R"(],"match_all":false)", "the same colour twice, any"},
    };
    // Run twice, before and after the dates are changed; `dates` tells the two runs apart in a
    // failure. An ASSERT in here leaves the lambda, not the test, so the second run still takes
    // place.
    const auto every_case_agrees = [&](const char* dates) {
        for (const Case& c : cases) {
            const SmartAlbumRule rule = rule_of(R"({"conditions":)" + c.rule + "}");
            const RuleSql each = rule_to_sql(rule);  // a test made for each photo: its own colour row by path
            // The reference statement reads the photos table and tests each photo's colour. The
            // unary plus in +datetime changes no value but stops SQLite from using an index for
            // the order, so the rows are truly sorted, with equal dates going to the higher id
            // first.
            db::SqlCondition ordered("SELECT id FROM photos WHERE ");
            ordered.append(each.condition).append(" ORDER BY +datetime DESC, id DESC");
            db::SqlCondition counted("SELECT COUNT(*) FROM photos WHERE ");
            counted.append(each.condition);
            auto want = db::query_ids_by_sql(*db, ordered, each.values);
            auto want_count = db::count_by_sql(*db, counted, each.values);
            ASSERT_TRUE(want && want_count) << dates << ": " << c.why;
            auto got = query_smart_album_ids(*db, rule);
            ASSERT_TRUE(got) << dates << ": " << c.why << ": " << got.error().message;
            EXPECT_EQ(*got, *want) << dates << ": " << c.why;
            // The ids are checked by a second road: the rule's own statement run as it stands by
            // SQLite. A failed run gives -1, which isn't an id in the list. With both checks, a
            // difference can be placed in the statement or in query_smart_album_ids.
            const RuleSql by_sqlite = match_ids_sql(rule);
            EXPECT_EQ(db::query_ids_by_sql(*db, by_sqlite.condition, by_sqlite.values).value_or(std::vector<std::int64_t>{-1}),
                      *want)
                << "SQLite's sort of the same rows: " << dates << ": " << c.why;
            EXPECT_EQ(count_smart_album_matches(*db, rule).value_or(0), static_cast<std::uint64_t>(*want_count))
                << dates << ": " << c.why;
            EXPECT_EQ(want->size(), static_cast<std::size_t>(*want_count)) << dates << ": " << c.why;
        }
    };
    every_case_agrees("dates of the stored form");
    // Dates of other forms besides: texts that differ after the stored form's length, one that is
    // a part of another, a bare year.
    exec("UPDATE photos SET datetime = CASE id % 5 WHEN 0 THEN '2024-05-05 12:00:00.0' WHEN 1 THEN "
         "'2024-05-05 12:00:00.2' WHEN 2 THEN '2024-05-05 12:00:00.10' WHEN 3 THEN '2024-05-05 12:00:0' ELSE '2024' END "
         "WHERE id % 7 = 3");
    every_case_agrees("dates of other forms");
}

// Runs each model through both camera modes. Whole-name matching is exact in letter case and
// length; part-of-name matching ignores case and must still take '_' and '%' as ordinary
// characters, so X_00 doesn't find X100.
TEST_F(RuleQueries, CameraConditionsReadAsTheSidebarOrAsAnAlbumRule) {
    exec("INSERT INTO photos (image_id, path, datetime, camera) VALUES ('9', '/phone.jpg', '2024-01-01 00:00:00', "
         "'Apple iPhone 13')");
    struct Case { const char* model; const char* sidebar; const char* album; const char* why; };
    const Case cases[] = {
        {"X100", "/new.jpg,/mid.jpg", "/new.jpg,/mid.jpg", "the whole name finds it either way"},
        {"x100", "", "/new.jpg,/mid.jpg", "letter case"},
        {"10", "", "/new.jpg,/mid.jpg", "part of the name"},
        {"iPhone", "", "/phone.jpg", "the editor's example"},
        {"X_00", "", "", "'_' is literal"},
        {"%", "", "", "'%' is literal"},
    };
    for (const Case& c : cases) {
        const std::string text = fmt::format(R"({{"conditions":[{{"type":"camera","model":"{}"}}]}})", c.model);
        const SmartAlbumRule rule = rule_of(text);
        EXPECT_EQ(paths(text), c.sidebar) << "sidebar: " << c.why;
        EXPECT_EQ(paths(text, CameraMatch::part_of_name), c.album) << "album: " << c.why;
        // The expected count comes from the expected list: one more than its commas, except that
        // an empty list has no commas and no photos either.
        EXPECT_EQ(count_smart_album_matches(*db, rule, CameraMatch::part_of_name).value_or(99),
                  std::string_view(c.album).empty() ? 0u : std::ranges::count(std::string_view(c.album), ',') + 1u)
            << c.why;
    }
    // Part of a name is no key of the camera's index: an album's camera rule sorts its matches.
    const SmartAlbumRule x100 = rule_of(R"({"conditions":[{"type":"camera","model":"X100"}]})");
    // With the whole name fixed, the camera's index already yields its photos by date, and the
    // plain clause lets SQLite walk it. The other clause asks for a sort. Each text begins with a
    // space, since it is appended directly to a condition.
    EXPECT_EQ(std::string(newest_first_order(x100).text()), " ORDER BY datetime DESC");
    EXPECT_EQ(std::string(newest_first_order(x100, CameraMatch::part_of_name).text()), " ORDER BY +datetime DESC, id DESC");
}

// Every match is read newest first whichever way the statement finds it: the datetime index when a
// condition narrows it, else the condition's own index or a scan and a sort. Equal dates come
// newest row first either way, as the index lists them.
TEST_F(RuleQueries, EveryMatchIsReadNewestFirstWhicheverWayItIsFound) {
    // The two new photos share /mid.jpg's second, and the later insert has the higher id, so the
    // right order is /tie-b.jpg, /tie-a.jpg, /mid.jpg. They also share a colour range, a place, a
    // rating and the favourites table, so that each rule below catches both.
    exec(R"(
        INSERT INTO photos (image_id, path, datetime, camera, location, rating) VALUES
            ('5', '/tie-a.jpg', '2024-03-15 12:00:00', 'X100', '上海', 3),
            ('6', '/tie-b.jpg', '2024-03-15 12:00:00', 'X100', '上海', 3);
        INSERT INTO photo_colors (path, r, g, b) VALUES ('/tie-a.jpg', 200, 12, 10), ('/tie-b.jpg', 198, 10, 10);
        INSERT INTO favorites (path) VALUES ('/tie-a.jpg'), ('/tie-b.jpg');
    )");
    struct Case { const char* rule; const char* where; const char* reads; bool sorts; const char* why; };
    // `where` is the plain equivalent on this data only: `r >= 198` stands in for the colour rule
    // because the three reds have 200, 200 and 198 while the blue photo has 10. An empty `reads`
    // is found in any plan, so that row checks just the sort.
    const Case cases[] = {
        {R"({"conditions":[{"type":"date_range","start":"2024-01","end":"2024-12"}]})",
         "datetime >= '2024-01-01 00:00:00' AND datetime < '2025-01-01 00:00:00'",
         "SEARCH photos USING INDEX idx_photos_datetime", false, "a date range walks the date index"},
        {R"({"conditions":[{"type":"camera","model":"X100"},{"type":"rating_min","value":1}]})",
         "camera = 'X100' AND rating >= 1", "SEARCH photos USING INDEX idx_photos_camera_datetime", false,
         "a camera's index holds its dates"},
        {R"({"conditions":[{"type":"rating_min","value":3}]})", "rating >= 3",
         "SEARCH photos USING INDEX idx_photos_rating", true, "a few rated photos are found by their rating"},
        {R"({"conditions":[{"type":"location","keyword":"上海"}]})",
         "(location LIKE '%上海%' OR location_district LIKE '%上海%')", "SEARCH photos USING INDEX idx_photos_place_datetime",
         true, "a place's photos are looked up in the place index"},
        {R"({"conditions":[{"type":"date_range","start":"2024-01","end":"2024-12"},{"type":"location","keyword":"上海"}],"match_all":false})",
         "datetime >= '2024-01-01 00:00:00' AND datetime < '2025-01-01 00:00:00' OR (location LIKE '%上海%' OR location_district LIKE '%上海%')",
         "", true, "either condition: the date index cannot narrow it"},
        {R"({"conditions":[{"type":"color","r":200,"g":10,"b":10,"tolerance":5}]})",
         "path IN (SELECT path FROM photo_colors WHERE r >= 198)", "SEARCH photos USING INTEGER PRIMARY KEY (rowid=?)",
         true, "a colour is found from the colour rows, its photos by the ids they carry"},
        {R"({"conditions":[{"type":"favorite"}]})", "path IN (SELECT path FROM favorites)",
         "SEARCH photos USING INDEX sqlite_autoindex_photos_1", true, "favourites are found from their rows"},
        {R"({"conditions":[{"type":"date_range","start":"2024-01","end":"2024-12"},{"type":"color","r":200,"g":10,"b":10,"tolerance":5}]})",
         "datetime >= '2024-01-01 00:00:00' AND datetime < '2025-01-01 00:00:00' AND path IN (SELECT path FROM photo_colors WHERE r >= 198)",
         "SEARCH photos USING INDEX idx_photos_datetime", false, "a date range still walks the date index"},
    };
    for (const auto& c : cases) {
        const SmartAlbumRule rule = rule_of(c.rule);
        std::string want;
        for (const auto& p : column(std::string("SELECT path FROM photos WHERE ") + c.where + " ORDER BY datetime DESC, id DESC"))
            want += (want.empty() ? "" : ",") + p;
        EXPECT_EQ(paths(c.rule), want) << c.why;
        // Guards the table itself: a rule that missed one of the tied photos would no longer test
        // how equal dates are ordered.
        EXPECT_NE(want.find("/tie-b.jpg,/tie-a.jpg"), std::string::npos) << c.why;

        auto any = query_smart_album_paths(db.get(), rule, PathOrder::any);
        auto sorted = query_smart_album_paths(db.get(), rule);
        ASSERT_TRUE(any && sorted) << c.why;
        // Sorting both lists removes the order, leaving the question whether the two modes return
        // the same photos, each the same number of times.
        std::sort(any->begin(), any->end());
        std::sort(sorted->begin(), sorted->end());
        EXPECT_EQ(*any, *sorted) << "the same set in any order: " << c.why;

        const RuleSql sql = rule_to_listing_sql(rule);
        std::string plan;
        // The path is selected, not the id, so these plans name their indexes without COVERING:
        // the photo's row has to be read as well.
        for (const auto& step : column("EXPLAIN QUERY PLAN SELECT path FROM photos WHERE " + std::string(sql.condition.text()) +
                                           std::string(newest_first_order(rule).text()),
                                       3))
            plan += step + "|";
        EXPECT_NE(plan.find(c.reads), std::string::npos) << plan << ": " << c.why;
        // SQLite names this step when it has to sort, so its absence proves that the rows already
        // came out of the index in date order. The check runs both ways: a sort that disappears
        // where one is expected fails too.
        EXPECT_EQ(plan.find("USE TEMP B-TREE FOR ORDER BY") != std::string::npos, c.sorts) << plan << ": " << c.why;
        EXPECT_EQ(plan.find("SCAN photos USING INDEX idx_photos_datetime"), std::string::npos)
            << "never the whole date index walked for the rows it names: " << plan << ": " << c.why;
    }
}
