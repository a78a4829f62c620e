// Albums, favourites, rotations and ratings on a fresh library database.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/album_rows.hpp"
#include "db/favourite_rows.hpp"
#include "db/rating_rows.hpp"
#include "db/rotation_rows.hpp"
#include "unit/db/db_fixture.hpp"

using namespace qm::db;
using qm::AlbumEntry;

namespace {

// A failed read is reported and then looks like an empty list, so callers that expect no albums
// still fail through the EXPECT.
std::vector<AlbumEntry> albums_of(LibraryDatabase& db) {
    auto albums = get_albums(db);
    EXPECT_TRUE(albums) << albums.error().message;
    return albums ? *albums : std::vector<AlbumEntry>{};
}

}  // namespace

TEST_F(DbTest, AlbumsComeBackInReplacementOrderWithPhotosByPosition) {
    EXPECT_TRUE(albums_of(*db).empty()) << "no albums yet";
    // The ids are deliberately out of alphabetical order, so sorting by id would not give the
    // expected result.
    const std::vector<AlbumEntry> albums = {
        {"z-trip", "Trip", std::string("/p/2.jpg"), {"/p/3.jpg", "/p/1.jpg", "/p/2.jpg"}, 1700000000123.5},
        {"a-empty", "Empty", std::nullopt, {}, 0},
        {"m-blank-cover", "", std::string(""), {"/no/photo/row.jpg"}, -1},
        {"dup", "Twice", std::nullopt, {"/p/a.jpg", "/p/b.jpg", "/p/a.jpg"}, 2},
    };
    ASSERT_TRUE(replace_albums(*db, albums));
    const auto got = albums_of(*db);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], albums[0]) << "order of the replacement, not of the ids; photos by position";
    EXPECT_EQ(got[1], albums[1]) << "an album without photos";
    EXPECT_EQ(got[2], (AlbumEntry{"m-blank-cover", "", std::nullopt, {"/no/photo/row.jpg"}, -1}))
        << "an empty cover reads back as none; paths need no photo row";
    // The paths a, b, a take positions 0, 1, 2. The second a replaces the first, which leaves b at
    // 1 and a at 2.
    EXPECT_EQ(got[3].photos, (std::vector<std::string>{"/p/b.jpg", "/p/a.jpg"})) << "a repeat keeps its later place";
    // The gap left at position 0 is not closed; only the relative order matters to readers.
    EXPECT_EQ(scalar("SELECT group_concat(idx) FROM (SELECT idx FROM album_photos WHERE album_id='dup' ORDER BY idx)"),
              "1,2");
    EXPECT_EQ(scalar("SELECT cover FROM albums WHERE id='a-empty'"), "") << "no cover is stored as ''";

    ASSERT_TRUE(replace_albums(*db, {}));
    EXPECT_TRUE(albums_of(*db).empty());
    // Photo rows must go with their albums; the album list alone would not show any left behind.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM album_photos"), "0");
}

// A refused set leaves the albums stored before it, photos included.
TEST_F(DbTest, RefusedAlbumSetLeavesTheStoredOne) {
    const std::vector<AlbumEntry> before = {{"a", "A", std::nullopt, {"/p/1.jpg"}, 1}};
    ASSERT_TRUE(replace_albums(*db, before));
    // The clash comes at the second album, when the old set has been replaced by the first "x" in
    // the same call. The refusal must therefore undo finished work, not just skip a row.
    const std::vector<AlbumEntry> clash = {{"x", "X", std::nullopt, {"/p/9.jpg"}, 1},
                                           {"x", "Again", std::nullopt, {}, 2}};
    auto refused = replace_albums(*db, clash);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("UNIQUE constraint failed: albums.id"), std::string::npos)
        << refused.error().message;
    EXPECT_EQ(albums_of(*db), before);
    EXPECT_EQ(scalar("SELECT group_concat(path) FROM album_photos"), "/p/1.jpg");
}

// Readers wait for a replacement to finish: every read is one whole set, never a mix.
TEST_F(DbTest, AlbumReadsNeverSeeAHalfReplacedSet) {
    const std::vector<AlbumEntry> one = {{"a", "A", std::nullopt, {"/1", "/2", "/3"}, 1},
                                         {"b", "B", std::string("/4"), {"/4"}, 2}};
    // The two sets share no id, path or album count, so a mix of them, or an empty list between
    // delete and insert, equals neither.
    const std::vector<AlbumEntry> two = {{"c", "C", std::nullopt, {"/5"}, 3}};
    ASSERT_TRUE(replace_albums(*db, one));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Even rounds write two and odd rounds write one, so every write really changes the stored
        // set.
        for (int i = 0; i < 60; ++i) EXPECT_TRUE(replace_albums(*db, i % 2 ? one : two));
        stop = true;
    });
    int reads = 0;
    // The second condition makes sure of at least one read, even if the writer finishes before
    // this loop starts.
    while (!stop || reads == 0) {
        const auto got = albums_of(*db);
        EXPECT_TRUE(got == one || got == two) << "a read of " << got.size() << " albums";
        ++reads;
    }
    writer.join();
}

TEST_F(DbTest, AlbumReadFailsWholeOnABadRow) {
    exec("INSERT INTO albums (id, name) VALUES ('ok', 'fine')");
    exec("INSERT INTO album_photos (album_id, path, idx) VALUES ('ok', 'x', 0)");
    // X'00ff' is a blob, which SQLite stores as a blob even in a text column. The valid row at
    // position 0 must not come back as a partial album.
    exec("INSERT INTO album_photos (album_id, path, idx) VALUES ('ok', X'00ff', 1)");
    auto blob = get_albums(*db);
    ASSERT_FALSE(blob) << "a path that is not text";
    EXPECT_NE(blob.error().message.find("Invalid column type"), std::string::npos) << blob.error().message;
}

TEST_F(DbTest, FavouritesAreReplacedWholeAndRepeatsCollapse) {
    auto empty = get_favorites(*db);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    ASSERT_TRUE(replace_favorites(*db, {"/p/b.jpg", "/p/a.jpg", "/p/b.jpg", "/P/a.jpg"}));
    auto got = get_favorites(*db);
    ASSERT_TRUE(got);
    // Sorted here because the test does not rely on the order of the read. Upper-case P sorts
    // before lower-case p in byte order.
    std::sort(got->begin(), got->end());
    EXPECT_EQ(*got, (std::vector<std::string>{"/P/a.jpg", "/p/a.jpg", "/p/b.jpg"})) << "byte-wise keys, one row each";
    ASSERT_TRUE(replace_favorites(*db, {}));
    EXPECT_TRUE(get_favorites(*db)->empty());
}

TEST_F(DbTest, RotationsKeepAnyThirtyTwoBitValue) {
    // 450 is not reduced to 90, -90 is not turned into 270, and 45 is accepted: degrees are stored
    // exactly as given, down to the smallest 32-bit value.
    const RotationMap rotations = {{"/a.jpg", 90}, {"/b.jpg", -90}, {"/c.jpg", 450}, {"/d.jpg", 45},
                                   {"/e.jpg", std::numeric_limits<std::int32_t>::min()}};
    ASSERT_TRUE(replace_rotations(*db, rotations));
    auto got = get_rotations(*db);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, rotations);

    // SQLite integers have 64 bits, so the insert succeeds, and only the read can notice that
    // 3000000000 is above 2147483647.
    exec("INSERT INTO rotations (path, degrees) VALUES ('/big.jpg', 3000000000)");
    auto out_of_range = get_rotations(*db);
    ASSERT_FALSE(out_of_range) << "a stored value beyond 32 bits fails the read, no partial map";
    EXPECT_NE(out_of_range.error().message.find("out of range"), std::string::npos);
    // Replacing does not depend on reading the old rows, so it also clears a value that cannot be
    // read.
    ASSERT_TRUE(replace_rotations(*db, {}));
    EXPECT_TRUE(get_rotations(*db)->empty());
}

// Each replacement is all or nothing, also when the failure comes from the database itself.
TEST_F(DbTest, FailedFavouriteAndRotationWritesRollBack) {
    ASSERT_TRUE(replace_favorites(*db, {"/keep.jpg"}));
    ASSERT_TRUE(replace_rotations(*db, {{"/keep.jpg", 180}}));
    // The triggers are made after the first writes and fire on chosen values only, so the failure
    // comes in the middle of a replacement.
    exec("CREATE TRIGGER refuse_fav BEFORE INSERT ON favorites WHEN NEW.path = '/bad' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    exec("CREATE TRIGGER refuse_rot BEFORE INSERT ON rotations WHEN NEW.degrees = 7 "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // "/new.jpg" is accepted before "/bad" is refused. RAISE(ABORT) undoes only the statement it
    // stops, so the removal of "/keep.jpg" and the first insert come back only if the whole
    // transaction is rolled back.
    auto fav = replace_favorites(*db, {"/new.jpg", "/bad"});
    ASSERT_FALSE(fav);
    EXPECT_EQ(fav.error().message, "refused");
    auto rot = replace_rotations(*db, {{"/a.jpg", 90}, {"/b.jpg", 7}});
    ASSERT_FALSE(rot);
    EXPECT_EQ(*get_favorites(*db), std::vector<std::string>{"/keep.jpg"});
    EXPECT_EQ(*get_rotations(*db), (RotationMap{{"/keep.jpg", 180}}));
    ASSERT_TRUE(replace_favorites(*db, {"/after.jpg"})) << "the connection is usable again";
}

TEST_F(DbTest, RatingsAreCappedAtFiveAndMissingPhotosAreNoError) {
    add_photo("/p/1.jpg");
    add_photo("/p/2.jpg");
    add_photo("/p/3.jpg");
    struct Case { std::uint32_t rating; const char* stored; };
    // The 0 follows a 5 and the 3 follows a 0, so these cases also show that a rating can be
    // lowered and raised again.
    for (const Case c : {Case{7, "5"}, Case{std::numeric_limits<std::uint32_t>::max(), "5"}, Case{5, "5"},
                         Case{0, "0"}, Case{3, "3"}}) {
        ASSERT_TRUE(set_rating(*db, "/p/1.jpg", c.rating));
        EXPECT_EQ(scalar("SELECT rating FROM photos WHERE path='/p/1.jpg'"), c.stored) << c.rating;
    }
    EXPECT_TRUE(set_rating(*db, "/no/such.jpg", 4));

    const std::vector<std::string> none;
    EXPECT_TRUE(batch_set_rating(*db, none, 4));
    const std::vector<std::string> paths = {"/p/2.jpg", "/p/3.jpg", "/missing.jpg", "/p/2.jpg"};
    // 9 is capped to 5 as in the single call. The missing path and the repeated one cause no
    // error, and "/p/1.jpg" keeps the 3 from the last case above.
    ASSERT_TRUE(batch_set_rating(*db, paths, 9));
    EXPECT_EQ(column("SELECT rating FROM photos ORDER BY path"), (std::vector<std::string>{"3", "5", "5"}));
}

TEST_F(DbTest, BatchRatingIsAllOrNothing) {
    for (const char* p : {"/p/1.jpg", "/p/2.jpg", "/p/3.jpg"}) add_photo(p);
    // The refused photo is the last in the list, so two updates have already run when the batch
    // fails.
    exec("CREATE TRIGGER refuse_rating BEFORE UPDATE OF rating ON photos WHEN NEW.path = '/p/3.jpg' "
         "BEGIN SELECT RAISE(ABORT, 'read-only photo'); END");
    const std::vector<std::string> paths = {"/p/1.jpg", "/p/2.jpg", "/p/3.jpg"};
    auto r = batch_set_rating(*db, paths, 4);
    ASSERT_FALSE(r);
    // Rating errors put the function's name in front of the database text, while the favourites
    // error above is the bare text.
    EXPECT_EQ(r.error().message, "batch_set_rating 失败: read-only photo");
    EXPECT_EQ(column("SELECT rating FROM photos ORDER BY path"), (std::vector<std::string>{"0", "0", "0"}))
        << "the first two keep their old ratings";
    auto one = set_rating(*db, "/p/3.jpg", 1);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message, "set_rating 失败: read-only photo");
}
