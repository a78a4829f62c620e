/*
 * Runs a fixed series of writes on the photos table and, after each one, compares the stored
 * photo_place_counts with a fresh grouping of the photos. The steps share one database, so each
 * starts from the rows the previous one left. Some writes go through the library's functions and
 * some are raw SQL, so the counts have to follow the table itself and not one caller.
 */
#include <functional>

#include <gtest/gtest.h>

#include "db/photo_writes.hpp"
#include "db/row_maintenance.hpp"
#include "unit/db/db_fixture.hpp"

namespace {

qm::db::PhotoRecord placed(std::string path, std::string location, std::string district) {
    qm::db::PhotoRecord r;
    // The id is built before path is moved from; after the move the string's content is
    // unspecified.
    r.file.image_id = "id" + path;
    r.file.path = std::move(path);
    r.meta.location = std::move(location);
    r.meta.location_district = std::move(district);
    return r;
}

}  // namespace

// The stored place counts answer what grouping the photos answers after every kind of write, and
// no place is kept at zero; the pair without a place is counted like any other.
TEST_F(DbTest, PlaceCountsFollowEveryWriteOfThePhotosTable) {
    const auto expect_counts_match = [&](const char* why) {
        SCOPED_TRACE(why);
        // quote() turns a NULL into text; without it a single NULL would make the whole
        // concatenated row NULL. Sorting by the finished string gives both sides the same order.
        EXPECT_EQ(column("SELECT quote(location) || '|' || quote(location_district) || '=' || photo_count "
                         "FROM photo_place_counts ORDER BY 1"),
                  column("SELECT quote(location) || '|' || quote(location_district) || '=' || COUNT(*) "
                         "FROM photos GROUP BY location, location_district ORDER BY 1"));
    };
    const std::vector<qm::db::PhotoRecord> batch{placed("/a", "杭州", "西湖区"), placed("/b", "杭州", "西湖区"),
                                                 placed("/c", "上海", ""), placed("/d", "", "")};
    struct Step {
        const char* why;
        std::function<void()> write;
    };
    const Step steps[] = {
        {"an empty library", [] {}},
        {"a batch inserted", [&] { ASSERT_TRUE(qm::db::upsert_photos_batch(*db, batch)); }},
        {"the same batch again changes nothing", [&] { ASSERT_TRUE(qm::db::upsert_photos_batch(*db, batch)); }},
        {"a path written again with another place", [&] {
             const std::vector<qm::db::PhotoRecord> moved{placed("/b", "上海", "徐汇区")};
             ASSERT_TRUE(qm::db::upsert_photos_batch(*db, moved));
         }},
        {"a district set and a place cleared", [&] {
             ASSERT_TRUE(qm::db::update_location_fields(*db, "/c", "上海", "浦东新区"));
             ASSERT_TRUE(qm::db::update_location_fields(*db, "/a", "", ""));
         }},
        {"only the district changes", [&] { exec("UPDATE photos SET location_district = '徐汇区' WHERE path = '/c'"); }},
        {"an update of other columns only", [&] { exec("UPDATE photos SET camera = 'X', rating = 3"); }},
        {"a row replaced by INSERT OR REPLACE", [&] {
             // The new row takes the place of the old /d, so the pair without a place falls from 2
             // to 1 and 北京 appears with 1. SQLite fires delete triggers for a row removed by
             // REPLACE only while recursive_triggers is on.
             exec("INSERT OR REPLACE INTO photos (image_id, path, location) VALUES ('r', '/d', '北京')");
         }},
        {"a transaction rolled back", [&] {
             exec("BEGIN; INSERT INTO photos (image_id, path, location) VALUES ('x', '/rolled', '广州'); "
                  "DELETE FROM photos WHERE path = '/c'; ROLLBACK;");
         }},
        {"deleted by paths, one of them unknown", [&] {
             ASSERT_TRUE(qm::db::delete_photos_by_paths(*db, std::vector<std::string>{"/c", "/missing"}));
         }},
        {"cleared", [&] { ASSERT_TRUE(qm::db::clear_photos(*db)); }},
        {"filled again after the clear, one deleted", [&] {
             ASSERT_TRUE(qm::db::upsert_photos_batch(*db, batch));
             ASSERT_TRUE(qm::db::delete_photos_by_paths(*db, std::vector<std::string>{"/c"}));
         }},
    };
    for (const Step& step : steps) {
        step.write();
        expect_counts_match(step.why);
    }
    // Checked against literal values as well: the batch of four without /c leaves /a and /b
    // sharing one pair and /d without a place.
    EXPECT_EQ(scalar("SELECT group_concat(location || '|' || location_district || '=' || photo_count, ' ') FROM "
                     "(SELECT * FROM photo_place_counts ORDER BY location, location_district)"),
              "|=1 杭州|西湖区=2");
}
