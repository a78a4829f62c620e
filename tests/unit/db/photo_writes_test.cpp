/*
 * Exercises the writes on photos and on the rows that hang from them: upserts, deletions,
 * single-column updates and the clearing of derived data. Each test starts from an empty database,
 * writes through the function under test and mostly reads the outcome back as text with plain SQL.
 * Triggers that abort on one chosen path stand for a failure in the middle of a batch, to show
 * that earlier steps are undone too. Long path lists make the functions work in several chunks,
 * where a mistake at a chunk's edge would show.
 */
#include "db/photo_writes.hpp"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/smart_album_rows.hpp"
#include "unit/db/db_fixture.hpp"

using namespace qm::db;

namespace {

// A fully filled record, so that a test changes only the fields it is about. has_embedding starts
// as true, which lets a later upsert show that it can be turned off.
PhotoRecord record(const std::string& path, const std::string& datetime = "2024-01-01 10:00:00") {
    PhotoRecord r;
    r.file.image_id = "id:" + path;
    r.file.path = path;
    r.file.mtime = 1.5;
    r.meta.datetime = datetime;
    r.meta.camera = "Cam";
    r.meta.width = 4000;
    r.meta.height = 3000;
    r.has_embedding = true;
    return r;
}

}  // namespace

TEST_F(DbTest, UpsertOverwritesMetadataButKeepsUserAndVectorColumns) {
    const auto file = dir.path / "a.jpg";
    // The file on disk has 1234 bytes while the record says 999, so the stored number reveals
    // which of the two was used.
    std::ofstream(file) << std::string(1234, 'x');
    std::vector<PhotoRecord> batch{record(file.string()), record("/vanished.jpg")};
    batch[0].file.file_size = 999;
    ASSERT_TRUE(upsert_photos_batch(*db, batch));
    EXPECT_EQ(scalar("SELECT file_size FROM photos WHERE path='" + file.string() + "'"), "999")
        << "the size taken at decode is stored, the file is not read again";
    // No size in the record and no file at the path: the size stays 0 and the record is still
    // stored.
    EXPECT_EQ(scalar("SELECT file_size FROM photos WHERE path='/vanished.jpg'"), "0");

    // Gives both rows values the records above do not set. The second upsert must leave them
    // alone.
    exec("UPDATE photos SET rating=4, blur_score=0.5, gps_inferred='1,2', vec_row=7");
    // An unchanged row id proves that the row was updated in place; a delete and a new insert
    // could give it another.
    const std::string id = scalar("SELECT id FROM photos WHERE path='/vanished.jpg'");
    batch[1].meta.camera = "New";
    batch[1].has_embedding = false;
    ASSERT_TRUE(upsert_photos_batch(*db, std::span(batch).subspan(1)));
    // Only camera and has_embedding come from the new record; the id, rating, blur score, inferred
    // position and vector row are those from before.
    EXPECT_EQ(scalar("SELECT id || '|' || camera || '|' || has_embedding || '|' || rating || '|' || blur_score || '|' "
                     "|| gps_inferred || '|' || vec_row FROM photos WHERE path='/vanished.jpg'"),
              id + "|New|0|4|0.5|1,2|7");
}

TEST_F(DbTest, FailedRecordUndoesTheWholeBatchAndIsNamed) {
    exec("CREATE TRIGGER refuse BEFORE INSERT ON photos WHEN NEW.path = '/bad.jpg' BEGIN SELECT RAISE(ABORT, "
         "'refused'); END;");
    // The refused record stands in the middle, so /a.jpg was already inserted when the failure
    // comes and has to be undone.
    std::vector<PhotoRecord> batch{record("/a.jpg"), record("/bad.jpg"), record("/c.jpg")};
    auto done = upsert_photos_batch(*db, batch);
    ASSERT_FALSE(done);
    // The message carries the path of the refused record and the database's own reason.
    EXPECT_EQ(done.error().message, "upsert_photos_batch 失败 (/bad.jpg): refused");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos"), "0");
    // The shared connection is usable again (no transaction left open).
    ASSERT_TRUE(upsert_photos_batch(*db, std::span(batch).subspan(0, 1)));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos"), "1");
}

TEST_F(DbTest, DeletePhotosCountsOnlyExistingRows) {
    add_photo("/a.jpg");
    add_photo("/b.jpg");
    const std::vector<std::string> paths{"/a.jpg", "/missing.jpg", "/b.jpg"};
    auto deleted = delete_photos_by_paths(*db, paths);
    ASSERT_TRUE(deleted);
    // Two rows went for three paths: the missing one is neither counted nor an error.
    EXPECT_EQ(*deleted, 2u);
    auto none = delete_photos_by_paths(*db, {});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
}

TEST_F(DbTest, DerivedRowsGoInChunksAndAFailureUndoesEveryChunk) {
    std::vector<std::string> paths;
    std::string sql;
    // Enough paths for three chunks, the last one only partly filled.
    for (int i = 0; i < 1201; ++i) {
        paths.push_back("/p" + std::to_string(i));
        sql += "INSERT INTO favorites VALUES ('/p" + std::to_string(i) + "');";
        sql += "INSERT INTO tags(name, path) VALUES ('t', '/p" + std::to_string(i) + "');";
    }
    exec(sql);
    exec("INSERT INTO photo_texts_fts(path, content) VALUES ('/p0', 'x'), ('/p1200', 'y'), ('/keep', 'z')");
    ASSERT_TRUE(delete_photo_derived_rows(*db, paths));
    // scalar answers with text, so the plus joins two strings: "00" means that both counts are
    // zero.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM favorites") + scalar("SELECT COUNT(*) FROM tags"), "00");
    // The full-text rows belong to the first and the last path of the list, plus one that was not
    // asked for and must survive.
    EXPECT_EQ(column("SELECT path FROM photo_texts_fts"), std::vector<std::string>{"/keep"});

    // A stand-in full-text table that refuses one path of the third chunk, beside the stand-in of
    // the module's stored rows through which a path finds its row.
    exec(sql);
    exec("DROP TABLE photo_texts_fts; CREATE TABLE photo_texts_fts (path TEXT, content TEXT);"
         "INSERT INTO photo_texts_fts VALUES ('/p1100', 'x');"
         "CREATE TABLE photo_texts_fts_content (id INTEGER PRIMARY KEY, c0, c1);"
         "INSERT INTO photo_texts_fts_content VALUES (1, '/p1100', 'x');"
         "CREATE TRIGGER refuse BEFORE DELETE ON photo_texts_fts WHEN OLD.path = '/p1100' BEGIN "
         "SELECT RAISE(ABORT, 'refused'); END;");
    auto failed = delete_photo_derived_rows(*db, paths);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "delete_photo_derived_rows(photo_texts_fts) 失败: refused");
    // The favorites and tags of the first two chunks are back as well: one transaction spans all
    // chunks, not one for each.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM favorites"), "1201");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tags"), "1201");
}

// Deleted photos leave albums, and a cover among them gives way to the album's first photo left.
TEST_F(DbTest, DerivedRowsMoveAnAlbumCoverThatLeftToItsFirstPhotoLeft) {
    std::vector<std::string> paths{"/x"};
    for (int i = 0; i < 1201; ++i) paths.push_back("/p" + std::to_string(i));  // three chunks
    // The photos are listed in album order, and the loop below stores each one's place in the list
    // as idx. In a1, /z therefore comes before /y and becomes the cover, although /y is first by
    // name.
    struct Case { const char* album; const char* cover; std::vector<const char*> photos; const char* want; const char* why; };
    const Case cases[] = {
        {"a1", "/x", {"/x", "/z", "/y"}, "/z", "the next photo by position, not by name"},
        {"a2", "/x", {"/x"}, "", "no photo left: no cover"},
        {"a3", "/keep", {"/x", "/keep"}, "/keep", "a cover that stays is kept"},
        {"a4", "/p0", {"/p0", "/p1100", "/q"}, "/q", "moved on again when the next one goes in a later chunk"},
        {"a5", "/p5", {"/r"}, "/r", "a cover outside the album's photos"},
        {"a6", "", {"/x"}, "", "no cover stays none"},
    };
    std::string sql;
    for (const Case& c : cases) {
        sql += fmt::format("INSERT INTO albums (id, name, cover) VALUES ('{}', 'n', '{}');", c.album, c.cover);
        for (std::size_t i = 0; i < c.photos.size(); ++i)
            sql += fmt::format("INSERT INTO album_photos (album_id, path, idx) VALUES ('{}', '{}', {});", c.album,
                               c.photos[i], i);
    }
    exec(sql);
    ASSERT_TRUE(delete_photo_derived_rows(*db, paths));
    for (const Case& c : cases)
        EXPECT_EQ(scalar(fmt::format("SELECT cover FROM albums WHERE id = '{}'", c.album)), c.want) << c.why;
    // The album rows of the deleted photos must be gone too, not just passed over when a new cover
    // is chosen.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM album_photos WHERE path = '/x' OR path LIKE '/p%'"), "0");
}

// A smart album's cover is set once, from its first page, while it is empty: a deleted cover
// kept the sidebar showing a photo that was gone. It is emptied, so the next first page sets one.
TEST_F(DbTest, DerivedRowsEmptyASmartAlbumCoverThatLeft) {
    // The quote in the second path would end a string literal early if the path were pasted into
    // the SQL.
    std::vector<std::string> paths{"/x", "/it's"};
    for (int i = 0; i < 1201; ++i) paths.push_back("/p" + std::to_string(i));  // three chunks
    struct Case { const char* album; const char* cover; const char* want; const char* why; };
    const Case cases[] = {
        {"s1", "/x", "", "a cover among the first chunk's photos"},
        {"s2", "/p1100", "", "a cover in the last chunk"},
        {"s3", "/it's", "", "a path with a quote, bound rather than spliced"},
        {"s4", "/keep", "/keep", "a cover that stays is kept"},
        {"s5", "", "", "no cover stays none"},
    };
    for (const Case& c : cases) {
        // Albums and covers are written through the module's own functions, not through spliced
        // SQL, which the quoted path would break.
        ASSERT_TRUE(create_smart_album(*db, c.album, "n", "", "{\"conditions\":[]}", false));
        ASSERT_TRUE(set_smart_album_cover(*db, c.album, c.cover));
    }
    ASSERT_TRUE(delete_photo_derived_rows(*db, paths));
    for (const Case& c : cases) {
        auto album = get_smart_album(*db, c.album);
        // Two checks in one: the read succeeded, and the album was found.
        ASSERT_TRUE(album && *album) << c.why;
        EXPECT_EQ((*album)->cover, c.want) << c.why;
    }
}

TEST_F(DbTest, SingleColumnUpdates) {
    add_photo("/a.jpg");
    add_photo("/b.jpg", ", file_size", ", 99");
    const std::vector<std::pair<std::string, std::int64_t>> sizes{{"/a.jpg", 10}, {"/b.jpg", 20}};
    ASSERT_TRUE(update_file_sizes_batch(*db, sizes));
    // Only a size still unknown is filled in: /a.jpg takes 10, while /b.jpg keeps its 99 and
    // ignores the 20.
    EXPECT_EQ(column("SELECT file_size FROM photos ORDER BY path"), (std::vector<std::string>{"10", "99"}));

    // The scores of paths without a row are answered back, not lost without a word.
    const std::vector<std::pair<std::string, double>> scores{{"/a.jpg", 0.25}, {"/none.jpg", 0.5}, {"/b.jpg", 0.75}};
    auto without_row = update_blur_scores_batch(*db, scores);
    ASSERT_TRUE(without_row) << without_row.error().message;
    // A missing path does not stop the batch: the score listed after it is stored all the same.
    EXPECT_EQ(*without_row, (std::vector<std::string>{"/none.jpg"}));
    EXPECT_EQ(column("SELECT blur_score FROM photos ORDER BY path"), (std::vector<std::string>{"0.25", "0.75"}));
    // The same score once more still counts as stored.
    EXPECT_TRUE(update_blur_scores_batch(*db, std::span(scores).first(1))->empty());

    // The answer says whether a row changed. The same values once more give false, and so does a
    // path without a photo, so false alone does not tell the two apart.
    auto changed = update_location_fields(*db, "/a.jpg", "Berlin", "Mitte");
    ASSERT_TRUE(changed);
    EXPECT_TRUE(*changed);
    EXPECT_FALSE(*update_location_fields(*db, "/a.jpg", "Berlin", "Mitte"));
    EXPECT_FALSE(*update_location_fields(*db, "/missing.jpg", "Berlin", "Mitte"));
}

TEST_F(DbTest, VectorOpenAndBackfillReads) {
    auto empty = load_vec_rows(*db);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    add_photo("/b.jpg", ", vec_row, has_embedding, datetime", ", 1, 1, '2024-05-01'");
    // Added without a vector row, which reads back as -1 and sorts ahead of the real rows 0 and 1.
    add_photo("/a.jpg", ", datetime", ", '2023-01-01'");
    // File names are bytes on Linux: a name that is not UTF-8 must not break whole-table reads.
    exec("INSERT INTO photos (image_id, path, vec_row, has_embedding, datetime) VALUES ('x', CAST(X'2FFF2E6A7067' AS "
         "TEXT), 0, 1, '2025-01-01')");
    auto rows = load_vec_rows(*db);
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].path, "/a.jpg");
    EXPECT_EQ((*rows)[0].vec_row, -1);
    EXPECT_EQ((*rows)[1].path, "/\xFF.jpg");
    EXPECT_TRUE((*rows)[2].has_embedding);
    exec("UPDATE photos SET has_embedding = 0");
    auto pending = paths_pending_embedding(*db);
    ASSERT_TRUE(pending);
    // Newest first by datetime: 2025, 2024, 2023. The order of vector rows seen above plays no
    // part here.
    EXPECT_EQ(*pending, (std::vector<std::string>{"/\xFF.jpg", "/b.jpg", "/a.jpg"}));

    // Two photos naming one row come in the order they were added, as the open expects.
    add_photo("/c.jpg", ", vec_row", ", 0");
    rows = load_vec_rows(*db);
    ASSERT_TRUE(rows) << rows.error().message;
    // Both /\xFF.jpg and /c.jpg claim row 0. The first of them was inserted earlier, so it must
    // come first; sorting by the row number alone would leave that open.
    std::vector<std::pair<std::string, std::int64_t>> order;
    for (const auto& e : *rows) order.emplace_back(e.path, e.vec_row);
    EXPECT_EQ(order, (std::vector<std::pair<std::string, std::int64_t>>{
                         {"/a.jpg", -1}, {"/\xFF.jpg", 0}, {"/c.jpg", 0}, {"/b.jpg", 1}}));
}

// A photo saved over at its path: what was read from its old pixels goes, what the user gave it
// stays; other photos keep all of theirs.
TEST_F(DbTest, ForgettingAPhotosContentKeepsTheUsersRows) {
    // Both photos get identical rows, so any difference afterwards is the work of the call on the
    // first one.
    for (const char* p : {"/p/edited.jpg", "/p/other.jpg"}) {
        const std::string v = std::string("'") + p + "'";
        add_photo(p, ", blur_score, rating", ", 0.5, 4");
        exec("INSERT INTO photo_colors (path, r, g, b) VALUES (" + v + ", 1, 2, 3);"
             "INSERT INTO photo_texts (path, text, confidence) VALUES (" + v + ", 'EXIT', 0.9);"
             "INSERT INTO photo_texts_fts (path, content) VALUES (" + v + ", 'EXIT');"
             "INSERT INTO favorites (path) VALUES (" + v + ");"
             "INSERT INTO tags (name, path) VALUES ('trip', " + v + ");"
             "INSERT INTO rotations (path, degrees) VALUES (" + v + ", 90);");
    }
    // The second path has no rows at all; it must not make the call fail.
    ASSERT_TRUE(forget_photo_content_rows(*db, std::vector<std::string>{"/p/edited.jpg", "/p/not-stored.jpg"}));
    struct Case {
        const char* sql;
        const char* edited;
        const char* other;
    };
    // The blur score is a column of the photo's own row, which has to stay for the rating's sake,
    // so it is set back to -1.0 while the colors and texts lose their rows.
    const std::vector<Case> cases = {
        {"SELECT COUNT(*) FROM photo_colors", "0", "1"},
        {"SELECT COUNT(*) FROM photo_texts", "0", "1"},
        {"SELECT COUNT(*) FROM photo_texts_fts", "0", "1"},
        {"SELECT blur_score FROM photos", "-1.0", "0.5"},
        {"SELECT rating FROM photos", "4", "4"},
        {"SELECT COUNT(*) FROM favorites", "1", "1"},
        {"SELECT COUNT(*) FROM tags", "1", "1"},
        {"SELECT degrees FROM rotations", "90", "90"},
    };
    // Each query is completed with a path here, so the SQL in the table must end where a WHERE
    // clause can follow.
    for (const auto& c : cases) {
        EXPECT_EQ(scalar(std::string(c.sql) + " WHERE path = '/p/edited.jpg'"), c.edited) << c.sql;
        EXPECT_EQ(scalar(std::string(c.sql) + " WHERE path = '/p/other.jpg'"), c.other) << c.sql;
    }
    EXPECT_TRUE(forget_photo_content_rows(*db, {})) << "nothing to forget is no error";
}
