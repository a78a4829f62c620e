/*
 * Moves photos to new paths and checks that all that is stored under the old path follows. A test
 * fills the tables for a photo with add_full_photo, moves it, and lets expect_everything_at ask
 * each place in kKeyedPlaces about the new and the old path. Moves through the facade cover the
 * database rows and the vector store together, while rekey_photos is called directly for the
 * refusals. The remaining tests cover compaction after a move, the list of moves for a folder, and
 * stored fingerprints.
 */
#include "db/photo_rekey.hpp"

#include <gtest/gtest.h>

#include "core/photo_key.hpp"
#include "unit/db/db_fixture.hpp"

using namespace qm::db;

namespace {

// A vector with a single 1 at position i. Vectors of different i are orthogonal, so a search for
// one of them has a clear best hit. The index is not checked: i must lie in 0 to kEmbeddingDim -
// 1.
std::vector<float> rekey_vector(int i) {
    std::vector<float> v(kEmbeddingDim, 0.0f);
    v[static_cast<std::size_t>(i)] = 1.0f;
    return v;
}

// Every place that knows a photo by its path, as "table: rows naming the path".
const std::vector<std::pair<std::string, std::string>> kKeyedPlaces = {
    {"photos", "SELECT COUNT(*) FROM photos WHERE path = ?1 AND rating = 4"},
    {"favorites", "SELECT COUNT(*) FROM favorites WHERE path = ?1"},
    {"rotations", "SELECT COUNT(*) FROM rotations WHERE path = ?1 AND degrees = 90"},
    {"album_photos", "SELECT COUNT(*) FROM album_photos WHERE path = ?1 AND album_id = 'al'"},
    {"albums", "SELECT COUNT(*) FROM albums WHERE cover = ?1"},
    {"smart_albums", "SELECT COUNT(*) FROM smart_albums WHERE cover = ?1"},
    {"tags", "SELECT COUNT(*) FROM tags WHERE path = ?1"},
    {"action_log", "SELECT COUNT(*) FROM action_log WHERE target = ?1"},
    {"photo_colors", "SELECT COUNT(*) FROM photo_colors WHERE path = ?1"},
    {"photo_texts", "SELECT COUNT(*) FROM photo_texts WHERE path = ?1"},
    {"photo_texts_fts", "SELECT COUNT(*) FROM photo_texts_fts WHERE photo_texts_fts MATCH 'receipt' AND path = ?1"},
    {"behavior_events", "SELECT COUNT(*) FROM behavior_events WHERE target = ?1"},
};

// A table that starts to hold photo paths needs both a query in kKeyedPlaces and a row in
// add_full_photo. With only the query, expect_everything_at fails for want of a row; with only the
// row, nothing checks that it moves.
class PhotoRekeyTest : public LibraryTest {
protected:
    // A photo with everything the user and the analysis give one.
    void add_full_photo(const std::string& path, int vector) {
        // The record goes in first, because the rating update below needs its row. The image id is
        // derived from the path, which lets expect_everything_at demand the id of the new path
        // after a move.
        add_record(vector_photo(qm::core::photo_key(path), path, rekey_vector(vector)));
        // The path is spliced into the SQL, so paths given to this helper must not contain a
        // single quote.
        const std::string p = "'" + path + "'";
        exec("UPDATE photos SET rating = 4 WHERE path = " + p);
        exec("INSERT INTO favorites (path) VALUES (" + p + ")");
        exec("INSERT INTO rotations (path, degrees) VALUES (" + p + ", 90)");
        // OR IGNORE lets a second full photo join the same album, though the album then keeps its
        // first cover. Smart album ids carry the vector number instead, so each photo needs its
        // own number.
        exec("INSERT OR IGNORE INTO albums (id, name, cover) VALUES ('al', 'Trip', " + p + ")");
        exec("INSERT INTO album_photos (album_id, path, idx) VALUES ('al', " + p + ", 0)");
        exec("INSERT INTO smart_albums (id, name, cover) VALUES ('sa" + std::to_string(vector) + "', 'Best', " + p + ")");
        exec("INSERT INTO tags (name, path, source) VALUES ('cat', " + p + ", 'user'), ('dog', " + p + ", 'auto')");
        exec("INSERT INTO action_log (run_id, action_type, target, tag, created_at) VALUES (1, 'add', " + p + ", 'dog', 1)");
        exec("INSERT INTO photo_colors (path, r, g, b) VALUES (" + p + ", 1, 2, 3)");
        exec("INSERT INTO photo_texts (path, text, confidence) VALUES (" + p + ", 'receipt', 0.9)");
        // The text stands both in the plain table and in the full-text one. The word must stay the
        // one the MATCH query in kKeyedPlaces looks for.
        exec("INSERT INTO photo_texts_fts (path, content) VALUES (" + p + ", 'receipt')");
        exec("INSERT INTO behavior_events (ts, event, target) VALUES (1, 'view', " + p + ")");
    }
    // Runs a one-number query with the path bound as ?1. A statement that cannot be prepared
    // returns -1, which fails the "at least 1" and the "exactly 0" check alike. The statement is
    // declared after the lock, so it is destroyed before the connection is released.
    int count(const std::string& sql, const std::string& path) {
        auto conn = db->lock_connection();
        auto stmt = qm::core::Statement::prepare(*conn, sql);
        EXPECT_TRUE(stmt) << sql;
        if (!stmt) return -1;
        (void)stmt->bind_text(1, path);
        EXPECT_TRUE(*stmt->step());
        return static_cast<int>(*stmt->column_int(0));
    }
    // Every keyed place names `path` and none names `gone`.
    void expect_everything_at(const std::string& path, const std::string& gone) {
        for (const auto& [place, sql] : kKeyedPlaces) {
            // At least one rather than exactly one: a full photo has two tags.
            EXPECT_GE(count(sql, path), 1) << place << " does not name " << path;
            EXPECT_EQ(count(sql, gone), 0) << place << " still names " << gone;
        }
        // The id is a function of the path, so a move has to rewrite it along with the path.
        EXPECT_EQ(scalar("SELECT image_id FROM photos WHERE path = '" + path + "'"), qm::core::photo_key(path));
    }
    // Asks for the current snapshot at every call, so the answer reflects the last move; it is
    // empty when the path names no vector.
    std::optional<std::vector<float>> vector_at(const std::string& path) {
        return store->current_snapshot()->vector_for_path(path);
    }
};

TEST_F(PhotoRekeyTest, EveryKeyedPlaceAndTheVectorFollowWithoutANewRow) {
    add_full_photo("/lib/a.jpg", 1);
    add_record(vector_photo("b", "/lib/b.jpg", rekey_vector(2)));
    // The vector's row number and the store's row count are noted before the move. Both must be
    // unchanged afterwards, which shows that the vector was renamed in place and not appended
    // again.
    const std::string row = scalar("SELECT vec_row FROM photos WHERE path = '/lib/a.jpg'");
    const auto rows = store->total_rows();

    // The second move starts from a path without a photo. It is skipped, not refused, and the
    // answer lists only the moves that were carried out.
    const std::vector<PhotoMove> moves{{"/lib/a.jpg", "/lib/2024 trip/a renamed.jpg"}, {"/lib/none.jpg", "/lib/x.jpg"}};
    auto moved = facade.move_photos(moves);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(*moved, (std::vector<PhotoMove>{moves[0]})) << "a path the library does not hold moves nothing";
    expect_everything_at("/lib/2024 trip/a renamed.jpg", "/lib/a.jpg");
    EXPECT_EQ(scalar("SELECT vec_row FROM photos WHERE path = '/lib/2024 trip/a renamed.jpg'"), row);
    EXPECT_EQ(store->total_rows(), rows) << "no vector row added";
    EXPECT_EQ(vector_at("/lib/2024 trip/a renamed.jpg"), rekey_vector(1));
    EXPECT_FALSE(vector_at("/lib/a.jpg")) << "the old path names no vector";
    auto hits = facade.search(rekey_vector(1), 1);
    ASSERT_TRUE(hits && hits->size() == 1);
    EXPECT_EQ(hits->front().path, "/lib/2024 trip/a renamed.jpg");
    EXPECT_EQ(hits->front().meta.rating, 4) << "the hit finds its photo row";

    // The next start builds the vectors from the database's paths: the same.
    store.reset();
    // The store is opened afresh from the same folder, so names kept only in memory by the old
    // store cannot make the checks pass.
    auto reopened = open_vector_store(*db, dir.path);
    ASSERT_TRUE(reopened);
    store = *reopened;
    EXPECT_EQ(store->total_rows(), rows);
    EXPECT_EQ(vector_at("/lib/2024 trip/a renamed.jpg"), rekey_vector(1));
    EXPECT_EQ(vector_at("/lib/b.jpg"), rekey_vector(2));
}

// The re-key is one transaction: a failure at its last table leaves every old path in place.
TEST_F(PhotoRekeyTest, AFailureMidWayLeavesEveryOldPath) {
    add_full_photo("/lib/a.jpg", 1);
    // The trigger aborts the update of behavior_events, so the tables re-keyed before it have to
    // be rolled back.
    exec("CREATE TRIGGER refuse_move BEFORE UPDATE ON behavior_events BEGIN SELECT RAISE(ABORT, 'disk gone'); END");
    const std::vector<PhotoMove> moves{{"/lib/a.jpg", "/lib/b.jpg"}};
    EXPECT_FALSE(facade.move_photos(moves));
    exec("DROP TRIGGER refuse_move");
    expect_everything_at("/lib/a.jpg", "/lib/b.jpg");
    EXPECT_EQ(vector_at("/lib/a.jpg"), rekey_vector(1)) << "the vectors move only after the rows did";
    EXPECT_FALSE(vector_at("/lib/b.jpg"));
}

TEST_F(PhotoRekeyTest, SwapsChainsAndRefusals) {
    add_full_photo("/lib/a.jpg", 1);
    add_record(vector_photo("b", "/lib/b.jpg", rekey_vector(2)));
    exec("INSERT INTO tags (name, path) VALUES ('b-only', '/lib/b.jpg')");

    // Refused as a whole, nothing changed.
    struct Refused {
        std::vector<PhotoMove> moves;
        const char* why;
    };
    // A destination may be occupied only if its photo moves away in the same call. That is why a
    // to b alone is refused here, while the swap below, with b also leaving, is accepted.
    // /lib/c.jpg must stay unnamed after every refusal.
    for (const auto& c : std::vector<Refused>{
             {{{"/lib/a.jpg", "/lib/b.jpg"}}, "the destination holds a photo that stays"},
             {{{"/lib/a.jpg", "/lib/c.jpg"}, {"/lib/a.jpg", "/lib/d.jpg"}}, "one photo moved twice"},
             {{{"/lib/a.jpg", "/lib/c.jpg"}, {"/lib/b.jpg", "/lib/c.jpg"}}, "two photos to one path"},
         }) {
        auto r = rekey_photos(*db, c.moves);
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error().code, qm::ErrorCode::invalid_argument) << c.why;
        expect_everything_at("/lib/a.jpg", "/lib/c.jpg");
    }

    // A swap: each photo keeps its own rows and vector.
    const std::vector<PhotoMove> swap{{"/lib/a.jpg", "/lib/b.jpg"}, {"/lib/b.jpg", "/lib/a.jpg"}};
    ASSERT_TRUE(facade.move_photos(swap));
    // /lib/a.jpg cannot serve as the vacated path here, since the other photo now lives there with
    // its tag; a path that never existed stands in.
    expect_everything_at("/lib/b.jpg", "/nowhere");
    // The tag of the plain photo went with it to /lib/a.jpg, and the full photo's favorite did not
    // stay behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE path = ?1 AND name = 'b-only'", "/lib/a.jpg"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM favorites WHERE path = ?1", "/lib/a.jpg"), 0);
    EXPECT_EQ(vector_at("/lib/b.jpg"), rekey_vector(1));
    EXPECT_EQ(vector_at("/lib/a.jpg"), rekey_vector(2));

    // A chain: b -> c, a -> b.
    const std::vector<PhotoMove> chain{{"/lib/a.jpg", "/lib/b.jpg"}, {"/lib/b.jpg", "/lib/c.jpg"}};
    // The list names a -> b first, though b must leave before a can arrive: the order of the moves
    // must not matter. After the swap b holds vector 1 and a holds vector 2, so the chain ends
    // with vector 1 at c, vector 2 at b and nothing at a.
    ASSERT_TRUE(facade.move_photos(chain));
    expect_everything_at("/lib/c.jpg", "/nowhere");
    EXPECT_EQ(vector_at("/lib/c.jpg"), rekey_vector(1));
    EXPECT_EQ(vector_at("/lib/b.jpg"), rekey_vector(2));
    EXPECT_FALSE(vector_at("/lib/a.jpg"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos"), "2");
}

// A compaction after a move carries the moved row under its new path and drops the old one.
TEST_F(PhotoRekeyTest, ACompactionAfterAMoveKeepsTheMovedVector) {
    add_record(vector_photo("a", "/lib/a.jpg", rekey_vector(1)));
    add_record(vector_photo("b", "/lib/b.jpg", rekey_vector(2)));
    ASSERT_TRUE(facade.move_photos(std::vector<PhotoMove>{{"/lib/a.jpg", "/lib/c.jpg"}}));
    ASSERT_TRUE(facade.delete_photos(std::vector<std::string>{"/lib/b.jpg"}));  // half the file dead: compacted
    EXPECT_EQ(store->total_rows(), 1u) << "the compaction ran";
    EXPECT_EQ(vector_at("/lib/c.jpg"), rekey_vector(1));
    EXPECT_FALSE(vector_at("/lib/a.jpg"));
    // Two hits are asked for, but only one vector is left; neither the deleted photo nor the old
    // path may fill the second place.
    auto hits = facade.search(rekey_vector(1), 2);
    ASSERT_TRUE(hits && hits->size() == 1);
    EXPECT_EQ(hits->front().path, "/lib/c.jpg");
    // The compacted store has a single row, so the photo must point at row 0.
    EXPECT_EQ(scalar("SELECT vec_row FROM photos WHERE path = '/lib/c.jpg'"), "0");
}

TEST_F(PhotoRekeyTest, AFolderMovesWhatLiesBelowItOnly) {
    // The last two paths begin with the same letters as the folder but do not lie below it, so a
    // bare prefix comparison would wrongly take them.
    for (const char* p : {"/lib/trip/a.jpg", "/lib/trip/day 2/b.jpg", "/lib/trip2/c.jpg", "/lib/trip.jpg"}) add_photo(p);
    // The source is given with a closing slash and the destination without one; the new paths
    // still have exactly one slash at the joint.
    auto moves = folder_moves(*db, "/lib/trip/", "/lib/2023/trip");
    ASSERT_TRUE(moves);
    EXPECT_EQ(*moves, (std::vector<PhotoMove>{{"/lib/trip/a.jpg", "/lib/2023/trip/a.jpg"},
                                              {"/lib/trip/day 2/b.jpg", "/lib/2023/trip/day 2/b.jpg"}}));
}

TEST_F(PhotoRekeyTest, StoredFingerprintsOfThePathsThatHaveARow) {
    // The extra arguments are pieces of SQL, more columns and their values, each starting with its
    // own comma.
    add_photo("/lib/a.jpg", ", content_hash, file_size", ", 'abc', 60000");
    add_photo("/lib/b.jpg");
    const std::vector<std::string> paths{"/lib/b.jpg", "/lib/none.jpg", "/lib/a.jpg"};
    auto got = stored_fingerprints(*db, paths);
    ASSERT_TRUE(got);
    // The answer follows the order asked, b before a, and leaves out the path without a row. A
    // photo with no fingerprint stored comes back with an empty hash and size 0.
    EXPECT_EQ(*got, (std::vector<StoredFingerprint>{{"/lib/b.jpg", "", 0}, {"/lib/a.jpg", "abc", 60000}}));
}

}  // namespace
