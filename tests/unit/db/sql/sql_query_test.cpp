/*
 * Runs caller-written SQL through the path, count and photo-row queries and compares results or
 * exact error texts, then checks how smart albums are read back. The query tests share three
 * photos inserted in SetUp, and their expected paths follow from those ratings, cameras and dates.
 * Values travel apart from the SQL text, one for each "?", and a mismatch in number has to come
 * back as an error.
 */
#include "db/sql/sql_query.hpp"

#include <gtest/gtest.h>

#include "db/photo_listing.hpp"
#include "db/smart_album_rows.hpp"
#include "unit/db/db_fixture.hpp"

using namespace qm;
using namespace qm::db;

namespace {

class SqlQueryTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // Ratings 3, 0 and 5 let a threshold pick out single rows. The doubled quote stores the
        // camera as Cam's, and the empty datetime sorts below any real date.
        exec(R"(
            INSERT INTO photos (image_id, path, datetime, camera, rating) VALUES
                ('a', '/a.jpg', '2024-05-01 10:00:00', 'Cam', 3),
                ('b', '/b.jpg', '2023-01-01 00:00:00', 'Other', 0),
                ('c', '/c.jpg', '', 'Cam''s', 5);
            INSERT INTO tags (name, path) VALUES ('cat', '/b.jpg'), ('cat', '/a.jpg'), ('Cat', '/c.jpg');
        )");
    }
    // Flattens a result into one string, so that rows and failures fit in the same table of
    // expectations. The "error: " prefix keeps a failure apart from an empty list, which gives "".
    std::string outcome(const Result<std::vector<std::string>>& r) {
        if (!r) return "error: " + r.error().message;
        std::string out;
        for (const auto& p : *r) out += (out.empty() ? "" : ",") + p;
        return out;
    }
};

}  // namespace

TEST_F(SqlQueryTest, OnlyOneReadOnlyStatementWithEveryValueBound) {
    const std::vector<qm::core::SqlValue> none;
    const std::vector<qm::core::SqlValue> one{std::int64_t{1}};
    // The span does not own its values, so none and one are declared outside the table and outlive
    // it.
    struct Case { SqlFragment sql; std::span<const qm::core::SqlValue> values; const char* want; const char* why; };
    const Case cases[] = {
        {"SELECT path FROM photos ORDER BY path", none, "/a.jpg,/b.jpg,/c.jpg", "a plain read"},
        {"SELECT path FROM photos WHERE rating >= ? ORDER BY path;  ", one, "/a.jpg,/c.jpg", "a trailing semicolon"},
        {"DELETE FROM photos", none, "error: 只允许只读查询语句", "a write is refused"},
        {"UPDATE photos SET rating = ?", one, "error: 只允许只读查询语句", "an update is refused"},
        {"BEGIN", none, "error: 只允许只读查询语句", "read-only but yields no rows"},
        {"SELECT path FROM photos; DELETE FROM photos", none, "error: Multiple statements provided",
         "a second statement in the tail"},
        {"SELECT path FROM photos WHERE rating >= ?", none,
         "error: Wrong number of parameters passed to query. Got 0, needed 1", "too few values"},
        {"SELECT path FROM photos", one, "error: Wrong number of parameters passed to query. Got 1, needed 0",
         "too many values"},
        {"SELECT path FROM no_such_table", none, "error: no such table: no_such_table", "the database's text"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(query_paths_by_sql(*db, SqlCondition(c.sql), c.values)), c.want) << c.why;
    // The refused DELETE and UPDATE, and the DELETE behind the semicolon, must not have removed a
    // row on the way to their errors.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos"), "3");
}

TEST_F(SqlQueryTest, CountsAndPathsTakeValuesLiterally) {
    SqlCondition count("SELECT COUNT(*) FROM photos WHERE ");
    count.append("camera = ?");
    const std::vector<qm::core::SqlValue> quoted{std::string("Cam's")};
    // The fallback of -1 can't be a real count, so a failed query is not mistaken for zero
    // matches.
    EXPECT_EQ(count_by_sql(*db, count, quoted).value_or(-1), 1);
    // Pasted into the SQL text, this would close the quote and match all three photos. Bound as a
    // value it is just a camera name that no row has.
    const std::vector<qm::core::SqlValue> hostile{std::string("x' OR '1'='1")};
    EXPECT_EQ(count_by_sql(*db, count, hostile).value_or(-1), 0);
    EXPECT_EQ(count_by_sql(*db, SqlCondition("SELECT COUNT(*) FROM photos WHERE 1=1"), {}).value_or(-1), 3);
    // COUNT(*) yields a row even when nothing matches, but this select yields none, and that is
    // reported as an error instead of 0.
    auto no_row = count_by_sql(*db, SqlCondition("SELECT rating FROM photos WHERE rating > 9"), {});
    ASSERT_FALSE(no_row);
    EXPECT_EQ(no_row.error().message, "Query returned no rows");

    // Every value kind binds.
    SqlCondition kinds("SELECT path FROM photos WHERE ? IS NULL AND rating >= ? AND rating < ? AND camera = ? "
                       "AND length(?) = 2 ORDER BY path");
    // Only /a.jpg passes: its rating 3 lies in 1 <= 3 < 4.5, while 0 and 5 fall outside. The
    // two-byte blob has length 2, and nullptr satisfies IS NULL.
    const std::vector<qm::core::SqlValue> values{nullptr, std::int64_t{1}, 4.5, std::string("Cam"),
                                       std::vector<std::uint8_t>{1, 2}};
    EXPECT_EQ(outcome(query_paths_by_sql(*db, kinds, values)), "/a.jpg");

    // An empty condition must still add something valid after WHERE, since "WHERE ORDER BY" would
    // be a syntax error. All three rows come back, newest first, with the undated /c.jpg last.
    SqlCondition newest("SELECT path FROM photos WHERE ");
    newest.append(SqlCondition()).append(" ORDER BY datetime DESC");
    EXPECT_EQ(outcome(query_paths_by_sql(*db, newest, {})), "/a.jpg,/b.jpg,/c.jpg");
}

TEST_F(SqlQueryTest, PhotoRowsGoThroughTheSameChecks) {
    const std::vector<qm::core::SqlValue> values{std::int64_t{1}};
    auto rows = query_photo_rows_by_sql(*db, SqlCondition("rating >= ?"), values, 0, 10);
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(rows->front().path, "/a.jpg");
    // Skips one match and takes one. The matches are /a.jpg and /c.jpg in that order, so the page
    // holds /c.jpg.
    auto paged = query_photo_rows_by_sql(*db, SqlCondition("rating >= ?"), values, 1, 1);
    ASSERT_TRUE(paged);
    ASSERT_EQ(paged->size(), 1u);
    EXPECT_EQ(paged->front().path, "/c.jpg");
    // A condition whose "?" the values do not cover fails before a row is read.
    auto short_values = query_photo_rows_by_sql(*db, SqlCondition("rating >= ? AND camera = ?"), values, 0, 10);
    ASSERT_FALSE(short_values);
    // The query binds two values of its own besides the caller's: 1 + 2 = 3 given, against 2 + 2 =
    // 4 placeholders.
    EXPECT_EQ(short_values.error().message, "Wrong number of parameters passed to query. Got 3, needed 4");
}

TEST_F(SqlQueryTest, SmartAlbumReads) {
    ASSERT_TRUE(create_smart_album(*db, "id-1", "Recent", "clock", R"({"conditions":[]})", true));
    // The first two times differ only in their fraction, so id-3 comes before id-2 only if
    // fractions survive the sort. The 5 puts id-4 last, with id-1, made through
    // create_smart_album, in between.
    exec("INSERT INTO smart_albums (id, name, icon, rule_json, cover, created_at) VALUES "
         "('id-2', 'Later', 'star', '{}', '/a.jpg', 9999999999.25), ('id-3', 'Same second', '', '', '', 9999999999.5),"
         "('id-4', 'Whole', '', '', '', 5)");
    auto all = list_smart_albums(*db);
    ASSERT_TRUE(all) << all.error().message;
    std::vector<std::string> ids;
    for (const auto& a : *all) ids.push_back(a.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"id-3", "id-2", "id-1", "id-4"}));
    EXPECT_EQ(json::to_text(all->at(1)),
              R"({"id":"id-2","name":"Later","icon":"star","rule_json":"{}","cover":"/a.jpg","created_at":9999999999.25})");
    EXPECT_EQ(all->back().created_at, 5.0);  // an integer stored there reads as its value

    auto one = get_smart_album(*db, "id-1");
    ASSERT_TRUE(one && one->has_value());
    EXPECT_EQ((*one)->name, "Recent");
    // An unknown id is a success holding an empty optional, so callers must check both the result
    // and the optional.
    auto missing = get_smart_album(*db, "nope");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    // SQLite keeps a blob as a blob even in a text column. One such row fails the whole listing;
    // it is not skipped.
    exec("UPDATE smart_albums SET icon = X'00' WHERE id = 'id-4'");  // a blob, not a text
    EXPECT_FALSE(list_smart_albums(*db));
}
