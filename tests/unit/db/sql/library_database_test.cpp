/*
 * Checks how a library file is opened, upgraded and shared between connections. The upgrade tests
 * build a file with only the first n migration steps, write old rows through raw SQLite, open it
 * again with the full list and read what the later steps made of those rows. Other tests pin the
 * finished schema, the refill of the full-text index, the separate main, reader and scanner
 * connections, and the cached statements. The last two use the process-wide read_db and run only
 * while it is not set yet.
 */
#include "db/sql/library_database.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/ocr_queries.hpp"
#include "db/ocr_rows.hpp"
#include "db/photo_writes.hpp"
#include "db/sql/schema.hpp"
#include "unit/db/db_fixture.hpp"

using qm::db::Migration;
using qm::db::LibraryDatabase;

namespace {

// Opening a new file with the first n steps gives a library of version n, as the step at index i
// leads to version i + 1. n must not exceed the number of steps, since the range is cut without a
// check.
std::vector<Migration> first_migrations(std::size_t n) {
    auto all = qm::db::schema_migrations();
    return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Reads the version over a plain SQLite handle. LibraryDatabase::open would run the pending steps
// first and so change the number being asked for.
std::string user_version(const std::filesystem::path& file) {
    sqlite3* raw = nullptr;
    sqlite3_open(file.c_str(), &raw);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &stmt, nullptr);
    sqlite3_step(stmt);
    std::string v = std::to_string(sqlite3_column_int(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return v;
}

// Writes rows without the library's own functions, as they would lie in an older file. The ASSERT
// returns from this helper only, not from the calling test. SQLite allocates the error text, and
// sqlite3_free accepts the null pointer left when there was none.
void raw_exec(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(raw);
}

// A library of an older version, given `rows`, opened by today's code: the texts `query` reads
// after the upgrade (empty, with a failure recorded, if the upgrade or the read failed).
std::vector<std::string> texts_after_upgrade(std::size_t from_version, const std::string& rows, const char* query) {
    // Declared first, so it is destroyed last, after the statement, the connection guard and the
    // database that use its file.
    DbTempDir dir;
    const auto file = dir.path / "photo_db.sqlite";
    // The old library is a temporary of this condition and is gone before the raw write and the
    // second open.
    if (!LibraryDatabase::open(file, first_migrations(from_version))) {
        ADD_FAILURE() << "no library of version " << from_version;
        return {};
    }
    raw_exec(file, rows);
    auto opened = LibraryDatabase::open(file);
    if (!opened) {
        ADD_FAILURE() << opened.error().message;
        return {};
    }
    EXPECT_EQ(user_version(file), std::to_string(qm::db::kSchemaVersion));
    auto conn = (*opened)->lock_connection();
    if (!conn) {
        ADD_FAILURE() << "no connection";
        return {};
    }
    auto stmt = qm::core::Statement::prepare(*conn, query);
    if (!stmt) {
        ADD_FAILURE() << stmt.error().message;
        return {};
    }
    auto texts = stmt->collect_texts();
    if (!texts) {
        ADD_FAILURE() << texts.error().message;
        return {};
    }
    return *texts;
}

}  // namespace

TEST_F(DbTest, NewFileOpensAtVersion22WithWalAndSettings) {
    EXPECT_EQ(scalar("PRAGMA user_version"), std::to_string(qm::db::kSchemaVersion));
    // Without this setting SQLite would not run delete triggers for rows that REPLACE removes, and
    // the day and place counts kept by triggers would fall out of step with the photos.
    EXPECT_EQ(scalar("PRAGMA recursive_triggers"), "1");
    EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar("PRAGMA busy_timeout"), "5000");
    // A negative cache_size is a size in KiB: 65536 KiB are 64 MiB.
    EXPECT_EQ(scalar("PRAGMA cache_size"), "-65536");
    // Math functions are part of the SQLite build used here.
    EXPECT_EQ(scalar("SELECT sqrt(16.0)"), "4.0");
}

// Compares complete lists, so a new table, index or trigger has to be added here along with its
// migration. A column without a default has NULL there, and NULL would swallow the whole
// concatenated string; coalesce turns it into '-'.
TEST_F(DbTest, SchemaHasEveryTableColumnAndIndex) {
    // The tables SQLite keeps for the full-text index are left out. The underscore in LIKE needs
    // one more character, so photo_texts_fts itself does not match the pattern and stays in the
    // list.
    EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE "
                     "'photo_texts_fts_%' ORDER BY name"),
              (std::vector<std::string>{"action_log", "album_photos", "albums", "app_kv", "behavior_events",
                                        "behavior_facts", "favorites", "photo_colors", "photo_day_counts", "photo_place_counts",
                                        "photo_removals", "photo_texts", "photo_texts_fts", "photos", "rotations", "smart_albums",
                                        "source_dirs", "tags", "task_runs"}));
    EXPECT_EQ(column("SELECT name || ':' || type || ':' || \"notnull\" || ':' || coalesce(dflt_value, '-') FROM "
                     "pragma_table_info('photos')"),
              (std::vector<std::string>{
                  "id:INTEGER:0:-", "image_id:TEXT:1:-", "path:TEXT:1:-", "mtime:REAL:1:0", "timestamp:REAL:1:0",
                  "datetime:TEXT:1:''", "camera:TEXT:1:''", "lens:TEXT:1:''", "gps:TEXT:1:''", "location:TEXT:1:''",
                  "width:INTEGER:1:0", "height:INTEGER:1:0", "content_hash:TEXT:1:''", "has_embedding:INTEGER:1:0",
                  "rating:INTEGER:1:0", "blur_score:REAL:1:-1", "gps_inferred:TEXT:1:''", "file_size:INTEGER:1:0",
                  "vec_row:INTEGER:1:-1", "location_district:TEXT:1:''"}));
    EXPECT_EQ(column("SELECT name FROM pragma_table_info('tags')"), (std::vector<std::string>{"name", "path", "source"}));
    EXPECT_EQ(column("SELECT name FROM pragma_table_info('smart_albums')"),
              (std::vector<std::string>{"id", "name", "icon", "rule_json", "cover", "created_at", "is_preset"}));
    EXPECT_EQ(column("SELECT name || ':' || coalesce(dflt_value, '-') || ':' || \"notnull\" FROM "
                     "pragma_table_info('source_dirs')"),
              (std::vector<std::string>{"dir:-:0", "status:'pending':1", "total:0:1", "indexed:0:1", "thumbnails:0:1",
                                        "last_scan_at:-:0", "stopped_manually:0:1", "error:-:0",
                                        "skipped_non_utf8:0:1"}));
    EXPECT_EQ(column("SELECT name FROM pragma_table_info('task_runs')"),
              (std::vector<std::string>{"run_id", "task_name", "agent", "status", "cursor", "total", "done", "error",
                                        "started_at", "finished_at"}));
    EXPECT_EQ(column("SELECT name FROM pragma_table_info('action_log')"),
              (std::vector<std::string>{"action_id", "run_id", "action_type", "target", "tag", "status", "created_at"}));
    EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name"),
              (std::vector<std::string>{
                  "idx_action_log_run", "idx_action_log_target", "idx_album_photos_album", "idx_behavior_event_target",
                  "idx_behavior_event_ts", "idx_photo_colors_cell", "idx_photo_texts_fts_path", "idx_photo_texts_text",
                  "idx_photos_blur",
                  "idx_photos_camera_datetime",
                  "idx_photos_camera_nonempty",
                  "idx_photos_content_hash_nonempty", "idx_photos_dated_path", "idx_photos_datetime", "idx_photos_embedding_datetime", "idx_photos_file_name",
                  "idx_photos_gps_nonempty", "idx_photos_image_id", "idx_photos_location_district_nonempty",
                  "idx_photos_location_gps_nonempty", "idx_photos_pixels", "idx_photos_place_datetime", "idx_photos_rating_datetime",
                  "idx_photos_vec_row",
                  "idx_tags_path", "idx_task_runs_active"}));
    EXPECT_EQ(column("SELECT name || ':' || \"notnull\" || ':' || pk FROM pragma_table_info('photo_day_counts')"),
              (std::vector<std::string>{"day:1:1", "photo_count:1:0"}));
    // pk is the column's place in the primary key: 1 and 2 make location and district one key
    // together, so each pair has a single row.
    EXPECT_EQ(column("SELECT name || ':' || \"notnull\" || ':' || pk FROM pragma_table_info('photo_place_counts')"),
              (std::vector<std::string>{"location:1:1", "location_district:1:2", "photo_count:1:0"}));
    EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE type='trigger' ORDER BY name"),
              (std::vector<std::string>{"photo_colors_cell_insert", "photo_colors_cell_update",
                                        "photo_colors_photo_insert", "photo_colors_photo_rekey", "photos_colour_delete",
                                        "photos_colour_insert", "photos_colour_update", "photos_day_count_delete",
                                        "photos_day_count_insert", "photos_day_count_update",
                                        "photos_place_count_delete", "photos_place_count_insert",
                                        "photos_place_count_update"}));
    EXPECT_EQ(column("SELECT name FROM pragma_table_info('photo_colors')"),
              (std::vector<std::string>{"path", "r", "g", "b", "photo_id", "datetime", "cell"}));
    EXPECT_EQ(column("SELECT name FROM pragma_index_xinfo('idx_photo_colors_cell') WHERE key"),
              (std::vector<std::string>{"cell", "datetime", "photo_id", "r", "g", "b"}))
        << "the colour filter's ids, their order and the colours it measures are in the index";
}

TEST_F(DbTest, MinimalPhotoRowTakesTheDefaults) {
    add_photo("/p/a.jpg");
    // The two empty places between the commas are datetime and location_district. They are empty
    // strings, since a NULL would make the whole result NULL.
    EXPECT_EQ(scalar("SELECT blur_score || ',' || vec_row || ',' || rating || ',' || datetime || ',' || "
                     "location_district || ',' || file_size FROM photos"),
              "-1.0,-1,0,,,0");
}

TEST(LibraryDatabaseMigrations, OldFileResumesAndNewerFileRunsNothing) {
    DbTempDir dir;
    const auto file = dir.path / "photo_db.sqlite";
    const auto seven = first_migrations(7);
    ASSERT_TRUE(LibraryDatabase::open(file, seven));
    EXPECT_EQ(user_version(file), "7");
    ASSERT_TRUE(LibraryDatabase::open(file));
    EXPECT_EQ(user_version(file), std::to_string(qm::db::kSchemaVersion));

    // This file holds nothing but a version number five above the current one. It opens without an
    // error and the number stays as it was.
    const auto newer = dir.path / "newer.sqlite";
    const std::string ahead = std::to_string(qm::db::kSchemaVersion + 5);
    raw_exec(newer, "PRAGMA user_version = " + ahead + ";");
    auto opened = LibraryDatabase::open(newer);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(user_version(newer), ahead);
}

TEST(LibraryDatabaseMigrations, FailingStepLeavesThePreviousVersionAndTheNextOpenResumes) {
    DbTempDir dir;
    const auto file = dir.path / "photo_db.sqlite";
    // Index 11, whose script is replaced below, is the step to version 12. The table photos exists
    // by then, which makes the second statement of that script fail.
    auto broken = first_migrations(21);
    // Half of the script applies before it fails: the transaction must undo that half too.
    broken[11].script = "CREATE TABLE half_done (x); CREATE TABLE photos (x);";
    auto opened = LibraryDatabase::open(file, broken);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "数据库升级到 v12 失败: table photos already exists");
    // The eleven steps before the failure stay committed, so the next open goes on from there
    // instead of starting over.
    EXPECT_EQ(user_version(file), "11");

    auto again = LibraryDatabase::open(file);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(user_version(file), std::to_string(qm::db::kSchemaVersion));
    auto conn = (*again)->lock_connection();
    ASSERT_TRUE(conn);
    // Preparing a statement resolves its tables, so it fails for one that does not exist:
    // half_done must be gone, while task_runs from the real steps must be there.
    EXPECT_FALSE(qm::core::Statement::prepare(*conn, "SELECT * FROM half_done"));
    EXPECT_TRUE(qm::core::Statement::prepare(*conn, "SELECT run_id FROM task_runs"));
}

TEST(LibraryDatabaseMigrations, DataStepsRepairTagsAndMarkBuiltInAlbums) {
    DbTempDir dir;
    const auto file = dir.path / "photo_db.sqlite";
    ASSERT_TRUE(LibraryDatabase::open(file, first_migrations(12)));
    // A tag row with a path as its name and none as its path is the wrong way round. The upgrade
    // turns ('D:/pics/a.jpg', 'cat') into cat on that photo, where it merges with the row already
    // there, and does the same for dog. With E:/x and F:/y both sides look like paths, so that row
    // stays as it is.
    raw_exec(file, R"(
        INSERT INTO tags(name, path) VALUES ('D:/pics/a.jpg', 'cat'), ('cat', 'D:/pics/a.jpg');
        INSERT INTO tags(name, path) VALUES ('E:/x', 'F:/y');
        INSERT INTO tags(name, path) VALUES ('C:/b.jpg', 'dog');
        INSERT INTO tags(name, path) VALUES ('票据', '/p/1.jpg'), ('风景', '/p/1.jpg'), ('路牌', '/p/2.jpg');
        INSERT INTO smart_albums(id, rule_json) VALUES
          ('fav', '{"conditions":[{"type":"favorite"}],"match_all":true}'),
          ('fav-spaced', '{"conditions":[{"type": "favorite"}],"match_all":true}'),
          ('r4', '{"conditions":[{"type":"rating_min","value":4}],"match_all":true}');
    )");
    auto opened = LibraryDatabase::open(file);
    ASSERT_TRUE(opened) << opened.error().message;
    sqlite3* raw = nullptr;
    sqlite3_open(file.c_str(), &raw);
    // A column's text pointer is valid only until the next step, so each value is copied at once.
    // A NULL column gives a null pointer, from which no string can be made; the queries passed
    // here must return text.
    auto rows = [&](const char* sql) {
        std::vector<std::string> out;
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(raw, sql, -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        sqlite3_finalize(stmt);
        return out;
    };
    // The source is chosen by the tag's name: 票据 and 路牌 become auto, while 风景 on the same photo as
    // 票据 stays user.
    EXPECT_EQ(rows("SELECT name || '|' || path || '|' || source FROM tags ORDER BY name, path"),
              (std::vector<std::string>{"E:/x|F:/y|user", "cat|D:/pics/a.jpg|user", "dog|C:/b.jpg|user",
                                        "票据|/p/1.jpg|auto", "路牌|/p/2.jpg|auto", "风景|/p/1.jpg|user"}));
    // Built-in albums are recognised by the exact text of their rule: fav-spaced means the same as
    // fav, but its extra space keeps it at 0.
    EXPECT_EQ(rows("SELECT id || ':' || is_preset FROM smart_albums ORDER BY id"),
              (std::vector<std::string>{"fav:1", "fav-spaced:0", "r4:1"}));
    sqlite3_close(raw);
}

// Scores of the thumbnail measure are forgotten at the upgrade, so the next scan measures every
// photo on the new scale and no list mixes the two; unscored photos stay unscored.
TEST(LibraryDatabaseMigrations, ALibraryOfVersion23MeasuresItsBlurScoresAgain) {
    // A score of 0 counts as measured and is reset like 47.6; only -1 marks an unscored photo.
    EXPECT_EQ(texts_after_upgrade(23, R"(
        INSERT INTO photos(image_id, path, blur_score) VALUES ('1', '/a', 47.6), ('2', '/b', 0), ('3', '/c', -1);
    )", "SELECT path || '=' || blur_score FROM photos ORDER BY path"),
              (std::vector<std::string>{"/a=-1.0", "/b=-1.0", "/c=-1.0"}));
}

// Scores of pictures that may have clear pixels were taken over white only: they are measured
// again; other formats and unscored photos keep what they have.
TEST(LibraryDatabaseMigrations, ALibraryOfVersion29MeasuresPicturesThatMayBeClearAgain) {
    // The end of the file name decides, whatever its letter case: Silk.WEBP is reset, while
    // png.jpeg keeps 8.0, as png is not its extension. In the sorted result capitals come before
    // small letters.
    EXPECT_EQ(texts_after_upgrade(29, R"(
        INSERT INTO photos(image_id, path, blur_score) VALUES ('1', '/w/Flow.png', 0.4), ('2', '/w/Silk.WEBP', 2.2),
            ('3', '/w/a.jpg', 47.6), ('4', '/w/b.tiff', 12), ('5', '/w/c.gif', -1), ('6', '/w/png.jpeg', 8),
            ('7', '/w/d.heic', 3);
    )", "SELECT path || '=' || blur_score FROM photos ORDER BY path"),
              (std::vector<std::string>{"/w/Flow.png=-1.0", "/w/Silk.WEBP=-1.0", "/w/a.jpg=47.6", "/w/b.tiff=-1.0",
                                        "/w/c.gif=-1.0", "/w/d.heic=-1.0", "/w/png.jpeg=8.0"}));
}

// A date shorter than ten characters counts as it stands: '2024' is a day of its own, and the
// undated photo falls under the empty day.
TEST(LibraryDatabaseMigrations, ALibraryOfVersion20GetsItsDayCountsAtTheUpgrade) {
    // Every row counted under its first ten characters; the triggers keep it so from here on.
    EXPECT_EQ(texts_after_upgrade(20, R"(
        INSERT INTO photos(image_id, path, datetime) VALUES ('1', '/a', '2024-03-01 10:00:00'),
            ('2', '/b', '2024-03-01 11:00:00'), ('3', '/c', '2024-03-02 00:00:00'), ('4', '/d', ''), ('5', '/e', '2024');
    )", "SELECT day || '=' || photo_count FROM photo_day_counts ORDER BY day"),
              (std::vector<std::string>{"=1", "2024=1", "2024-03-01=2", "2024-03-02=1"}));
}

TEST(LibraryDatabaseMigrations, ALibraryOfVersion27GivesItsColourRowsTheirPhotosAtTheUpgrade) {
    // /orphan has no photo and keeps NULL in both columns, while /b, whose photo has no date, gets
    // the empty string; coalesce makes the difference visible. The photo without a colour gets no
    // colour row.
    EXPECT_EQ(texts_after_upgrade(27, R"(
        INSERT INTO photos(image_id, path, datetime) VALUES ('1', '/a', '2024-03-01 10:00:00'), ('2', '/b', ''),
            ('3', '/no-colour', '2024-01-01 00:00:00');
        INSERT INTO photo_colors(path, r, g, b) VALUES ('/a', 1, 2, 3), ('/b', 4, 5, 6), ('/orphan', 7, 8, 9);
    )", "SELECT path || '=' || coalesce(photo_id, 'NULL') || ',' || coalesce(datetime, 'NULL') FROM photo_colors "
        "ORDER BY path"),
              (std::vector<std::string>{"/a=1,2024-03-01 10:00:00", "/b=2,", "/orphan=NULL,NULL"}));
}

// Every colour row of an older library is filed in its cell at the upgrade (2r - g - b by 32, g - b
// by 16, r + g + b by 48), and the rated photos' dates go into the rating's index.
TEST(LibraryDatabaseMigrations, ALibraryOfVersion30FilesItsColoursInCellsAtTheUpgrade) {
    // The expected cells fit one number built of three parts, with 510 and 255 added to the two
    // differences so that neither is negative. For /c (231, 76, 60), rounding down: (326 + 510) /
    // 32 = 26, (16 + 255) / 16 = 16 and 367 / 48 = 7, and 26 * 512 + 16 * 16 + 7 = 13575. Black
    // gives 15 * 512 + 15 * 16 = 7920.
    EXPECT_EQ(texts_after_upgrade(30, R"(
        INSERT INTO photos(image_id, path, datetime, rating) VALUES ('1', '/a', '2024-03-01 10:00:00', 4);
        INSERT INTO photo_colors(path, r, g, b) VALUES ('/a', 0, 0, 0), ('/b', 255, 255, 255), ('/c', 231, 76, 60);
    )", "SELECT path || '=' || cell FROM photo_colors UNION ALL "
        "SELECT group_concat(name, ',') FROM pragma_index_xinfo('idx_photos_rating_datetime') WHERE key "
        "UNION ALL SELECT 'rating alone: ' || count(*) FROM sqlite_master WHERE name = 'idx_photos_rating' ORDER BY 1"),
              (std::vector<std::string>{"/a=7920", "/b=7935", "/c=13575", "rating alone: 0", "rating,datetime"}));
}

TEST(LibraryDatabaseFts, EmptyIndexIsRefilledOnceFromTheTexts) {
    DbTempDir dir;
    const auto file = dir.path / "photo_db.sqlite";
    ASSERT_TRUE(LibraryDatabase::open(file));
    // Rows written this way reach photo_texts but not the full-text table, which is still empty,
    // so the next open has something to refill.
    raw_exec(file, R"(
        INSERT INTO photo_texts(path, text) VALUES ('/a.jpg', '发票金额'), ('/a.jpg', 'ABC123'),
            ('/a.jpg', ''), ('/b.jpg', '中'), ('/c.jpg', 'Hello');
    )");
    ASSERT_TRUE(LibraryDatabase::open(file));
    sqlite3* raw = nullptr;
    sqlite3_open(file.c_str(), &raw);
    auto rows = [&](const char* sql) {
        std::vector<std::string> out;
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(raw, sql, -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        sqlite3_finalize(stmt);
        return out;
    };
    // Rows of one path are joined in row order (here: by primary key) before tokenising.
    EXPECT_EQ(rows("SELECT path || '=' || content FROM photo_texts_fts ORDER BY path"),
              (std::vector<std::string>{"/a.jpg=abc123 发票 票金 金额", "/c.jpg=hello"}));
    // The query lies across the middle of 发票金额 and is found because each neighbouring pair is a
    // token. The single 中 makes no pair, which is why /b.jpg has no index row above.
    EXPECT_EQ(rows("SELECT path FROM photo_texts_fts WHERE photo_texts_fts MATCH '票金'"),
              (std::vector<std::string>{"/a.jpg"}));

    // With any row present, missing paths stay missing.
    sqlite3_exec(raw, "DELETE FROM photo_texts_fts WHERE path = '/c.jpg'", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    ASSERT_TRUE(LibraryDatabase::open(file));
    // The lambda holds raw by reference, so after this open it reads through the new handle.
    sqlite3_open(file.c_str(), &raw);
    EXPECT_EQ(rows("SELECT path FROM photo_texts_fts"), (std::vector<std::string>{"/a.jpg"}));
    sqlite3_close(raw);
}

// A library whose full-text table predates the path index: every photo's text stays searchable
// after the upgrade (text without a photo is never listed), and each photo's rows, the refilled
// ones and those of text without a photo included, are found by path from then on.
TEST(LibraryDatabaseFts, AnOlderIndexCarriesOverAndEachPhotosRowsAreFoundByPath) {
    struct Case {
        const char* name;
        const char* old_rows;  // written at version 21
        std::vector<std::string> harbour_before;
        std::vector<std::string> index_after;  // after /a.jpg's rewrite and /orphan.jpg's removal
    };
    // In the first case /a.jpg has two index rows, and a single one is expected after its rewrite,
    // so the rewrite has to find and remove both.
    const Case cases[] = {
        {"index rows of their own",
         R"(INSERT INTO photos (image_id, path) VALUES ('a', '/a.jpg'), ('b', '/b.jpg');
            INSERT INTO photo_texts (path, text) VALUES ('/a.jpg', 'harbour crane'), ('/b.jpg', 'harbour'),
                ('/orphan.jpg', 'harbour quay');
            INSERT INTO photo_texts_fts (path, content) VALUES ('/a.jpg', 'harbour crane'), ('/b.jpg', 'harbour'),
                ('/orphan.jpg', 'harbour quay'), ('/a.jpg', 'left behind');)",
         {"/a.jpg", "/b.jpg"},
         {"/a.jpg=tugboat", "/b.jpg=harbour"}},
        {"an empty index, refilled at the open",
         R"(INSERT INTO photos (image_id, path) VALUES ('a', '/a.jpg'), ('b', '/b.jpg');
            INSERT INTO photo_texts (path, text) VALUES ('/a.jpg', 'harbour crane'), ('/b.jpg', 'harbour'),
                ('/orphan.jpg', 'harbour quay');)",
         {"/a.jpg", "/b.jpg"},
         {"/a.jpg=tugboat", "/b.jpg=harbour"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DbTempDir dir;
        const auto file = dir.path / "photo_db.sqlite";
        ASSERT_TRUE(LibraryDatabase::open(file, first_migrations(21)));
        raw_exec(file, c.old_rows);
        auto opened = LibraryDatabase::open(file);
        ASSERT_TRUE(opened) << opened.error().message;
        auto& db = **opened;
        EXPECT_EQ(user_version(file), std::to_string(qm::db::kSchemaVersion));
        auto harbour = qm::db::search_ocr_paths(db, "harbour", 10);
        ASSERT_TRUE(harbour) << harbour.error().message;
        std::sort(harbour->begin(), harbour->end());
        EXPECT_EQ(*harbour, c.harbour_before);

        ASSERT_TRUE(qm::db::replace_photo_texts(db, "/a.jpg", std::vector<qm::TextLine>{{"tugboat", 1}}));
        const std::vector<std::string> orphan{"/orphan.jpg"};
        // The search never listed this text, as it has no photo, so only the index rows read below
        // can show that it went.
        ASSERT_TRUE(qm::db::delete_photo_derived_rows(db, orphan));
        std::vector<std::string> index;
        {
            auto conn = db.lock_connection();
            auto rows =
                qm::core::Statement::prepare(*conn, "SELECT path || '=' || content FROM photo_texts_fts ORDER BY path");
            ASSERT_TRUE(rows);
            auto texts = rows->collect_texts();
            ASSERT_TRUE(texts);
            index = *texts;
        }
        EXPECT_EQ(index, c.index_after);
        EXPECT_EQ(qm::db::search_ocr_paths(db, "tugboat", 10).value_or(std::vector<std::string>{}),
                  std::vector<std::string>{"/a.jpg"});
    }
}

// A key that was never set gives a success with an empty optional; setting a key again overwrites
// its value.
TEST_F(DbTest, KeyValueTable) {
    auto missing = db->get_kv("behavior.distilled_at");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    ASSERT_TRUE(db->set_kv("k", "1"));
    ASSERT_TRUE(db->set_kv("k", "2"));
    auto value = db->get_kv("k");
    ASSERT_TRUE(value && value->has_value());
    EXPECT_EQ(**value, "2");
}

// The guard is destroyed while the exception unwinds, and that marks the lock as poisoned. The
// second round of the loop shows that a refused call does not clear the mark.
TEST_F(DbTest, HolderThatDiesPoisonsTheConnectionForGood) {
    try {
        auto conn = db->lock_connection();
        ASSERT_TRUE(conn);
        throw std::runtime_error("died inside");
    } catch (const std::runtime_error&) {
    }
    for (int i = 0; i < 2; ++i) {
        auto after = db->get_kv("k");
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error().message, "SQLite 连接锁竞争（可能死锁）: poisoned lock: another task failed inside");
    }
}

// The grid's listings read while an indexing batch holds the main connection in its write.
TEST_F(DbTest, TheReaderDoesNotWaitForAWriteAndSeesWhatWasCommitted) {
    ASSERT_TRUE(db->has_reader());
    ASSERT_TRUE(db->set_kv("k", "committed"));
    // Returns its failures as text, so that a failed step shows up in the comparison even when the
    // lambda runs on another thread.
    const auto read_k = [this]() -> std::string {
        auto conn = db->lock_reader();
        if (!conn) return "error: " + conn.error().message;
        auto stmt = conn->prepare_cached("SELECT v FROM app_kv WHERE k = ?1");
        if (!stmt || !stmt->bind_text(1, "k")) return "error: prepare";
        auto row = stmt->step();
        if (!row || !*row) return "error: no row";
        return stmt->column_text(0).value_or("error: text");
    };
    {
        auto locked = db->lock_connection();
        ASSERT_TRUE(locked);
        std::optional<LibraryDatabase::Connection> writer(std::move(*locked));
        // BEGIN IMMEDIATE takes SQLite's write lock at once, so the change is made but not
        // committed while the other thread reads. In WAL mode that reader sees the last committed
        // value.
        ASSERT_TRUE(qm::core::exec_batch(*writer, "BEGIN IMMEDIATE; UPDATE app_kv SET v = 'pending' WHERE k = 'k';"));
        // A reader that took the main connection would wait here until the guard is gone.
        auto read = std::async(std::launch::async, read_k);
        const bool answered = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        ASSERT_TRUE(qm::core::exec_batch(*writer, "COMMIT;"));
        // The guard has to go before the assertion below. If the reader were waiting for it,
        // leaving the scope would block in the future's destructor, which waits for the thread,
        // while the guard was still held.
        writer.reset();
        ASSERT_TRUE(answered) << "the read waited for the writer";
        EXPECT_EQ(read.get(), "committed");
    }
    EXPECT_EQ(read_k(), "pending");
    auto conn = db->lock_reader();
    ASSERT_TRUE(conn);
    EXPECT_FALSE(qm::core::exec_batch(*conn, "UPDATE app_kv SET v = 'x';")) << "the reader wrote";
}

// The summaries' passes over every row hold neither of the window's connections, and read
// through the page cache rather than a mapping (a pass over a large library stays out of the
// resident memory).
TEST_F(DbTest, TheScannerWaitsForNeitherOtherConnectionAndMapsNothing) {
    ASSERT_TRUE(db->set_kv("k", "committed"));
    auto main = db->lock_connection();
    ASSERT_TRUE(main);
    auto reader = db->lock_reader();
    ASSERT_TRUE(reader);
    // Both other guards stay held while the scan runs, so an answer can only come over a third
    // connection. The first query is read as text and the second as a number, told apart by
    // whether answer is still empty. In "committed 0" the 0 is mmap_size, which means that memory
    // mapping is off.
    auto scan = std::async(std::launch::async, [this]() -> std::string {
        auto conn = db->lock_scanner();
        if (!conn) return "error: " + conn.error().message;
        std::string answer;
        for (const char* sql : {"SELECT v FROM app_kv WHERE k = 'k'", "PRAGMA mmap_size"}) {
            auto stmt = qm::core::Statement::prepare(*conn, sql);
            if (!stmt) return "error: prepare";
            auto row = stmt->step();
            if (!row || !*row) return "error: no row";
            auto text = answer.empty() ? stmt->column_text(0) : qm::Result<std::string>(std::to_string(stmt->column_int(0).value_or(-1)));
            answer += (answer.empty() ? "" : " ") + text.value_or("?");
        }
        if (qm::core::exec_batch(*conn, "UPDATE app_kv SET v = 'x';")) return "the scanner wrote";
        return answer;
    });
    const bool answered = scan.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    ASSERT_TRUE(answered) << "the scanner waited for another connection";
    EXPECT_EQ(scan.get(), "committed 0");
}

TEST(LibraryDatabaseStatements, CachedStatementsEndWithTheirConnection) {
    DbTempDir dir;
    const auto file = dir.path / "photo_db.sqlite";
    const std::string sql = "SELECT v FROM app_kv WHERE k = ?1";
    for (const char* value : {"first", "second"}) {
        // Each open is a new connection (often at the same address): a statement kept by the
        // closed one must never come back, so the value written through this one is read.
        auto db = LibraryDatabase::open(file);
        ASSERT_TRUE(db) << db.error().message;
        ASSERT_TRUE((*db)->set_kv("k", value));
        // The second round asks for the same SQL on the same connection, so a cached statement
        // must come back reset and ready to be bound again. Each round ends its guard before the
        // next one takes the connection.
        for (int round = 0; round < 2; ++round) {
            auto conn = (*db)->lock_connection();
            ASSERT_TRUE(conn);
            auto stmt = conn->prepare_cached(sql);
            ASSERT_TRUE(stmt) << stmt.error().message;
            ASSERT_TRUE(stmt->bind_text(1, "k"));
            auto row = stmt->step();
            ASSERT_TRUE(row && *row);
            EXPECT_EQ(*stmt->column_text(0), value) << "round " << round;
        }
    }
}

TEST(LibraryDatabaseOpen, UnopenableFileNamesThePath) {
    // SQLite creates a missing file but not a missing folder, so this open must fail.
    auto opened = LibraryDatabase::open("/nonexistent-dir-qm/photo_db.sqlite");
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().message.starts_with("无法打开数据库 (/nonexistent-dir-qm/photo_db.sqlite): "))
        << opened.error().message;
}

// Only the lower bound of the wait is checked, as a busy machine may wake late; the 120 ms appear
// as 0.12s in the message. GoogleTest by default runs the tests of a suite in the order they are
// declared, so this one has to stand before the test that sets read_db.
TEST(ReadDb, WaitTimesOutNoEarlierThanTheDeadline) {
    if (qm::db::read_db() != nullptr) GTEST_SKIP() << "read_db was set by an earlier test in this process";
    const auto start = std::chrono::steady_clock::now();
    auto waited = qm::db::wait_read_db(std::chrono::milliseconds(120));
    ASSERT_FALSE(waited);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
    EXPECT_EQ(waited.error().message, "只读元数据库未就绪（等待 0.12s 超时）");
}

// A failed init leaves read_db null, so a later call can still set it. Once it is set, a further
// init reports success but neither replaces the connection nor creates its file, and the pointer
// stays the same for callers that keep it.
TEST(ReadDb, FailedInitRetriesAndASecondInitKeepsTheFirstConnection) {
    if (qm::db::read_db() != nullptr) GTEST_SKIP() << "read_db was set by an earlier test in this process";
    EXPECT_FALSE(qm::db::init_read_db("/nonexistent-dir-qm/photo_db.sqlite"));
    EXPECT_EQ(qm::db::read_db(), nullptr);
    static DbTempDir dir;  // read_db outlives the test
    ASSERT_TRUE(qm::db::init_read_db(dir.path / "photo_db.sqlite"));
    LibraryDatabase* first = qm::db::read_db();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(qm::db::init_read_db(dir.path / "other.sqlite"));
    EXPECT_EQ(qm::db::read_db(), first);
    EXPECT_FALSE(std::filesystem::exists(dir.path / "other.sqlite"));
    auto waited = qm::db::wait_read_db(std::chrono::milliseconds(0));
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, first);
}
