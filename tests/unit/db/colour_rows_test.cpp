/*
 * Exercises the table that holds one stored colour per photo path: ranking by distance to a query
 * colour, paging through photos that have none, batch writes in which a row is refused, and the
 * photo id and date that a colour row carries. Each test fills the fixture's database with raw SQL
 * or with the write functions, then compares the answer with literal rows or with a second query.
 * The last test is a running script: its steps share one database and build on the rows left by
 * earlier steps, so their order matters.
 */
#include "db/colour_rows.hpp"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "db/photo_rekey.hpp"
#include "db/photo_writes.hpp"
#include "db/row_maintenance.hpp"
#include "unit/db/db_fixture.hpp"

using namespace qm::db;

namespace {

// Keeps the order of the matches, so comparing the result with a list checks the ranking as well
// as the set.
std::vector<std::string> paths_of(const std::vector<ColorMatch>& matches) {
    std::vector<std::string> out;
    for (const auto& m : matches) out.push_back(m.path);
    return out;
}

}  // namespace

TEST_F(DbTest, NearestColorsRanksStoredColoursByDistance) {
    exec(R"(INSERT INTO photo_colors (path, r, g, b) VALUES
        ('/white', 255, 255, 255), ('/red', 250, 10, 10), ('/dark', 20, 20, 20), ('/grey', 128, 128, 128))");
    // A photo with no colour row; asking for 500 rows further down must still give only the four
    // coloured paths.
    add_photo("/uncoloured");
    struct Case {
        std::uint8_t r, g, b;
        std::int64_t limit;
        std::vector<std::string> paths;
        double first_dist;
        const char* why;
    };
    // Distances are straight lines in RGB. From (255, 0, 0) red lies at sqrt(225) = 15, grey at
    // about 221, dark at about 237 and white at about 361. From mid grey the order is grey 0, dark
    // 187, red 207, so a limit of 2 cuts off red.
    const Case cases[] = {
        {255, 0, 0, 10, {"/red", "/grey", "/dark", "/white"}, std::sqrt(25.0 + 100 + 100), "nearest first"},
        {128, 128, 128, 2, {"/grey", "/dark"}, 0, "an equal colour comes first at 0; the limit holds"},
        {0, 0, 0, 1, {"/dark"}, std::sqrt(3.0 * 400), "one row"},
        {0, 0, 0, 0, {}, 0, "limit 0"},
        {0, 0, 0, -1, {}, 0, "a negative limit gives nothing, not the whole table"},
    };
    for (const Case& c : cases) {
        auto found = nearest_colors(*db, c.r, c.g, c.b, c.limit);
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_EQ(paths_of(*found), c.paths) << c.why;
        // front() needs a row to read, and the cases with limit 0 and -1 have none; their
        // first_dist of 0 is never compared.
        if (!found->empty()) {
            EXPECT_NEAR(found->front().dist, c.first_dist, 1e-9) << c.why;
        }
    }
    auto all = nearest_colors(*db, 0, 0, 0, 500);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 4u) << "photos without a colour never appear";
    // Black to white is the longest distance between two byte colours, sqrt(195075), so this row
    // has to come last.
    EXPECT_EQ(all->back(), (ColorMatch{"/white", 255, 255, 255, std::sqrt(3.0 * 255 * 255)}));
    EXPECT_NEAR(all->back().dist, 441.673, 1e-3);
}

TEST_F(DbTest, NearestColorsOnAnEmptyTableAndOnABadStoredValue) {
    auto none = nearest_colors(*db, 1, 2, 3, 50);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // The table itself takes 300, so the refusal comes when the row is read back, and the message
    // has to name the offending value.
    exec("INSERT INTO photo_colors (path, r, g, b) VALUES ('/bad', 300, 0, 0)");
    auto bad = nearest_colors(*db, 1, 2, 3, 50);
    ASSERT_FALSE(bad) << "a component outside 0..255 fails the query";
    EXPECT_NE(bad.error().message.find("300"), std::string::npos) << bad.error().message;
}

TEST_F(DbTest, ColourBackfillPagesCountsAndWrites) {
    // Inserted out of order, so the pages below show that the query sorts by path itself.
    for (const char* p : {"/d", "/a", "/c", "/b"}) add_photo(p);
    exec("INSERT INTO photo_colors (path, r, g, b) VALUES ('/c', 1, 1, 1), ('/orphan', 9, 9, 9)");
    auto count = count_photo_colors(*db);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 2) << "a colour without a photo row is counted";

    struct Page {
        std::int64_t limit, offset;
        std::vector<std::string> paths;
    };
    // The photos without a colour are /a, /b and /d: a limit of 2 at offset 2 leaves only /d, and
    // offset 3 is already the end. A limit of -1 must give nothing, although SQLite's own LIMIT
    // reads a negative number as no limit.
    for (const Page& p : {Page{10, 0, {"/a", "/b", "/d"}}, Page{2, 0, {"/a", "/b"}}, Page{2, 2, {"/d"}},
                          Page{5, 3, {}}, Page{-1, 0, {}}}) {
        auto page = paths_without_color(*db, p.limit, p.offset);
        ASSERT_TRUE(page) << page.error().message;
        EXPECT_EQ(*page, p.paths) << "limit " << p.limit << " offset " << p.offset;
    }

    // Covers a new path, a path named twice and one that already has a colour. Together with
    // /orphan that makes four rows, and /d is the only photo still without one.
    const std::vector<PhotoColor> batch{{"/a", 10, 20, 30}, {"/b", 1, 2, 3}, {"/a", 40, 50, 60}, {"/c", 7, 8, 9}};
    ASSERT_TRUE(upsert_photo_colors(*db, batch));
    EXPECT_EQ(column("SELECT path || '=' || r || ',' || g || ',' || b FROM photo_colors ORDER BY path"),
              (std::vector<std::string>{"/a=40,50,60", "/b=1,2,3", "/c=7,8,9", "/orphan=9,9,9"}))
        << "the later item for a path wins; an existing colour is replaced in its one row";
    EXPECT_EQ(count_photo_colors(*db).value_or(-1), 4);
    // The fallback is a value no correct answer has, so a failed query cannot pass for a result.
    EXPECT_EQ(paths_without_color(*db, 10, 0).value_or(std::vector<std::string>{"?"}),
              std::vector<std::string>{"/d"});
    EXPECT_TRUE(upsert_photo_colors(*db, {})) << "an empty batch";
}

TEST_F(DbTest, ColourBatchSkipsARefusedItemButNotALostTransaction) {
    // RAISE(ABORT) undoes only the refused statement and leaves the transaction open, which is
    // what lets the batch go on to /b and commit.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON photo_colors WHEN NEW.path = '/refused' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const std::vector<PhotoColor> batch{{"/a", 1, 1, 1}, {"/refused", 2, 2, 2}, {"/b", 3, 3, 3}};
    ::testing::internal::CaptureStderr();
    // The call still succeeds when an item is skipped, so the captured stderr is where this test
    // sees the refusal.
    auto written = upsert_photo_colors(*db, batch);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(column("SELECT path FROM photo_colors ORDER BY path"), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_NE(log.find("[RelationalDb] 写入主色失败 /refused: refused"), std::string::npos) << log;

    // An error that ends the transaction (as a full disk does) must not let the rest of the
    // batch be stored one by one behind a report of failure.
    exec("DROP TRIGGER refuse; CREATE TRIGGER lost BEFORE INSERT ON photo_colors WHEN NEW.path = '/lost' "
         "BEGIN SELECT RAISE(ROLLBACK, 'gone'); END");
    // RAISE(ROLLBACK) ends the whole transaction, which takes back /c too. Without a transaction
    // around it, a later insert of /d would be stored at once.
    const std::vector<PhotoColor> second{{"/c", 1, 1, 1}, {"/lost", 2, 2, 2}, {"/d", 3, 3, 3}};
    auto lost = upsert_photo_colors(*db, second);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message, "写入主色失败 /lost: gone");
    EXPECT_EQ(column("SELECT path FROM photo_colors ORDER BY path"), (std::vector<std::string>{"/a", "/b"}));
}

// A colour row carries its photo's id and capture date for the colour filter, which reads them
// off the colour index alone: after every write of either table they are what a join with the
// photos finds now (NULL both for a colour row without a photo).
TEST_F(DbTest, AColourRowCarriesItsPhotosIdAndDateThroughEveryWrite) {
    const auto record = [](const std::string& path, const std::string& datetime) {
        PhotoRecord r;
        r.file.image_id = "id:" + path;
        r.file.path = path;
        r.meta.datetime = datetime;
        return r;
    };
    const auto upsert = [&](const std::string& path, const std::string& datetime) {
        const std::vector<PhotoRecord> batch{record(path, datetime)};
        return upsert_photos_batch(*db, batch).has_value();
    };
    // Only r varies between steps; the comparison after each step looks at id and date, not at the
    // colour.
    const auto colour = [&](const std::string& path, std::uint8_t r) {
        const std::vector<PhotoColor> batch{{path, r, 2, 3}};
        return upsert_photo_colors(*db, batch).has_value();
    };
    const auto move = [&](std::vector<PhotoMove> moves) { return rekey_photos(*db, moves).has_value(); };
    // Returns true so that raw SQL fits the same shape as the other writes; the comparison after
    // the step is what judges it.
    const auto raw = [&](const std::string& sql) {
        exec(sql);
        return true;
    };
    struct Step {
        const char* why;
        std::function<bool()> write;
    };
    const Step steps[] = {
        {"a colour before its photo", [&] { return colour("/a", 1); }},
        {"the photo after its colour", [&] { return upsert("/a", "2024-01-01 10:00:00"); }},
        {"a photo before its colour", [&] { return upsert("/b", "2023-01-01 10:00:00") && colour("/b", 1); }},
        {"the same path indexed again, a new date", [&] { return upsert("/a", "2024-02-02 10:00:00"); }},
        {"the same path indexed again, the same date", [&] { return upsert("/a", "2024-02-02 10:00:00"); }},
        {"a photo whose row is kept as it is", [&] {
             // The batch names /a, which is already stored, beside the new /c. Whichever date the
             // photos table ends up with, the colour row has to agree.
             const std::vector<PhotoRecord> batch{record("/a", "1999-01-01 00:00:00"), record("/c", "")};
             return insert_missing_photos(*db, batch).has_value() && colour("/c", 5);
         }},
        {"a colour measured again", [&] { return colour("/a", 7); }},
        {"a photo replaced: a new id", [&] {
             // REPLACE removes the old row and inserts another, so no UPDATE of the photo takes
             // place, and SQLite fires delete triggers for the removed row only when
             // recursive_triggers is on.
             return raw("INSERT OR REPLACE INTO photos (image_id, path, datetime) VALUES ('x', '/b', '2022-05-05 05:05:05')");
         }},
        {"a date changed, and emptied", [&] {
             return raw("UPDATE photos SET datetime = '2021-01-01 00:00:00' WHERE path = '/a'; "
                        "UPDATE photos SET datetime = '' WHERE path = '/b'");
         }},
        {"a photo's id changed", [&] { return raw("UPDATE photos SET id = 900 WHERE path = '/c'"); }},
        {"a photo moved with its colour", [&] { return move({{"/a", "/a2"}}); }},
        {"a photo moved onto a colour left without a photo", [&] {
             // Both ends of this move have a colour row, that of /b and the one already waiting at
             // /orphan.
             return colour("/orphan", 9) && move({{"/b", "/orphan"}});
         }},
        {"a photo without a colour moved onto one", [&] {
             return upsert("/d", "2020-01-01 00:00:00") && colour("/e", 4) && move({{"/d", "/e"}});
         }},
        {"two photos swapped", [&] { return move({{"/a2", "/e"}, {"/e", "/a2"}}); }},
        {"a chain of moves", [&] { return move({{"/c", "/f"}, {"/orphan", "/c"}}); }},
        {"the photo's path changed first, then its colour's", [&] {
             // Between the two statements the photo is at /g and its colour still at /f, so the
             // change of the colour's path has to find the photo again. The next step takes the
             // opposite order, where the photo's change has to find the colour.
             return raw("UPDATE photos SET path = '/g' WHERE path = '/f'; UPDATE photo_colors SET path = '/g' WHERE path = '/f'");
         }},
        {"the colour's path changed first, then its photo's", [&] {
             return raw("UPDATE photo_colors SET path = '/h' WHERE path = '/g'; UPDATE photos SET path = '/h' WHERE path = '/g'");
         }},
        {"a photo deleted", [&] {
             const std::vector<std::string> gone{"/e"};
             return delete_photos_by_paths(*db, gone).has_value();
         }},
        {"a photo deleted by id", [&] { return raw("DELETE FROM photos WHERE id = (SELECT MAX(id) FROM photos)"); }},
        {"a photo's colour forgotten and measured again", [&] {
             const std::vector<std::string> paths{"/h"};
             return forget_photo_content_rows(*db, paths).has_value() && colour("/h", 3);
         }},
        {"a deleted photo's colour row dropped", [&] {
             const std::vector<std::string> paths{"/e"};
             return delete_photo_derived_rows(*db, paths).has_value();
         }},
        {"a photo back after its deletion", [&] { return upsert("/c", "2019-09-09 09:09:09"); }},
        {"every photo cleared", [&] { return clear_photos(*db).has_value(); }},
        {"a photo back after the clear", [&] { return upsert("/h", "2018-08-08 08:08:08"); }},
        {"and deleted again: the clear kept the delete trigger", [&] {
             // /h is the one photo written since the clear, so this deletion empties the table,
             // which the check after the loop relies on.
             const std::vector<std::string> gone{"/h"};
             return delete_photos_by_paths(*db, gone).has_value();
         }},
    };
    // In SQL, joining NULL to a text gives NULL, so coalesce spells it out; otherwise a missing id
    // would hide the whole row.
    const std::string carried = "SELECT path || '|' || coalesce(photo_id, 'NULL') || '|' || coalesce(datetime, 'NULL') "
                                "FROM photo_colors ORDER BY path";
    // The LEFT JOIN keeps colour rows without a photo, which must then carry NULL in both columns.
    const std::string joined = "SELECT c.path || '|' || coalesce(p.id, 'NULL') || '|' || coalesce(p.datetime, 'NULL') "
                               "FROM photo_colors c LEFT JOIN photos p ON p.path = c.path ORDER BY c.path";
    for (const Step& step : steps) {
        // Stops at the first failed write, since the later steps need its rows.
        ASSERT_TRUE(step.write()) << step.why;
        EXPECT_EQ(column(carried), column(joined)) << step.why;
        // Unlike count_photo_colors, this count leaves out colours without a photo, hence the
        // inner join it is compared with.
        auto counted = count_library_photo_colors(*db);
        ASSERT_TRUE(counted) << step.why;
        EXPECT_EQ(std::to_string(*counted), scalar("SELECT COUNT(*) FROM photo_colors c JOIN photos p ON p.path = c.path"))
            << step.why;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photo_colors WHERE photo_id IS NOT NULL"), "0") << "no photo is left";
}
