/*
 * Checks the bulk changes to photo rows: vector row numbers set and renumbered, embeddings marked
 * missing, sizes and paths read, and the table cleared. Two of the tests create a trigger that
 * aborts one chosen update, which makes a write fail partway and shows whether its transaction
 * undoes the rest.
 */
#include "db/row_maintenance.hpp"

#include <gtest/gtest.h>

#include "unit/db/db_fixture.hpp"

using namespace qm::db;

TEST_F(DbTest, SetVecRowsIsAllOrNothing) {
    add_photo("/a.jpg");
    add_photo("/b.jpg");
    const std::vector<std::pair<std::string, std::int64_t>> rows{{"/a.jpg", 10}, {"/ghost.jpg", 11}, {"/b.jpg", 12}};
    auto set = set_vec_rows(*db, rows);
    ASSERT_TRUE(set);
    // The result counts the pairs given, not the rows changed: /ghost.jpg has no photo, yet the
    // answer is 3.
    EXPECT_EQ(*set, 3u);
    EXPECT_EQ(column("SELECT vec_row FROM photos ORDER BY path"), (std::vector<std::string>{"10", "12"}));

    exec("CREATE TRIGGER refuse BEFORE UPDATE ON photos WHEN NEW.vec_row = 99 BEGIN SELECT RAISE(ABORT, 'no'); END;");
    const std::vector<std::pair<std::string, std::int64_t>> bad{{"/a.jpg", 20}, {"/b.jpg", 99}};
    EXPECT_FALSE(set_vec_rows(*db, bad));
    EXPECT_EQ(column("SELECT vec_row FROM photos ORDER BY path"), (std::vector<std::string>{"10", "12"}));
}

TEST_F(DbTest, JournalRenumbersDropsLostRowsAndFlagsInOneStep) {
    add_photo("/a", ", vec_row, has_embedding", ", 0, 1");
    add_photo("/b", ", vec_row, has_embedding", ", 1, 1");
    add_photo("/c", ", vec_row, has_embedding", ", 2, 1");
    PhotoRowJournal journal(*db);
    EXPECT_FALSE(*journal.compaction_pending());
    // The map goes from old to new row number: 0 stays 0, 2 becomes 1, and /b, whose row 1 is not
    // in the map, gets -1.
    ASSERT_TRUE(journal.commit_renumbering(RowMap{{0, 0}, {2, 1}}));
    EXPECT_TRUE(*journal.compaction_pending());
    EXPECT_EQ(column("SELECT path || '=' || vec_row FROM photos ORDER BY path"),
              (std::vector<std::string>{"/a=0", "/b=-1", "/c=1"}));
    ASSERT_TRUE(journal.clear_compaction_pending());
    EXPECT_FALSE(*journal.compaction_pending());

    // A failure inside the transaction leaves neither the numbers nor the flag.
    exec("CREATE TRIGGER refuse BEFORE UPDATE ON photos WHEN NEW.vec_row = 5 BEGIN SELECT RAISE(ABORT, 'no'); END;");
    EXPECT_FALSE(journal.commit_renumbering(RowMap{{0, 4}, {1, 5}}));
    EXPECT_FALSE(*journal.compaction_pending());
    EXPECT_EQ(column("SELECT vec_row FROM photos ORDER BY path"), (std::vector<std::string>{"0", "-1", "1"}));
}

TEST_F(DbTest, PathsSizesAndMissingEmbeddings) {
    add_photo("/pics/a.jpg", ", file_size, has_embedding, vec_row", ", 0, 1, 3");
    add_photo("/pics/sub/b.jpg", ", file_size", ", 77");
    add_photo("/other/c.jpg");
    // A photo in a subfolder counts for both folders, and a folder matches with or without a
    // trailing slash.
    auto counts = count_paths_under_dirs(*db, std::vector<std::string>{"/pics/", "/pics/sub", "/none"});
    ASSERT_TRUE(counts);
    EXPECT_EQ(dir_counts(*counts), (std::vector<std::string>{"/pics/=2", "/pics/sub=1", "/none=0"}));

    EXPECT_EQ(*get_file_size(*db, "/pics/sub/b.jpg"), 77);
    // A stored size of 0 is a value of its own; an unknown path gives a successful result with an
    // empty optional.
    EXPECT_EQ(*get_file_size(*db, "/pics/a.jpg"), 0);
    EXPECT_FALSE(get_file_size(*db, "/nope")->has_value());

    auto marked = mark_embeddings_missing(*db, std::vector<std::string>{"/pics/a.jpg", "/nope"});
    ASSERT_TRUE(marked);
    // Only the photo that was found is counted, and its vector row goes back to -1 together with
    // the flag.
    EXPECT_EQ(*marked, 1u);
    EXPECT_EQ(scalar("SELECT has_embedding || ',' || vec_row FROM photos WHERE path = '/pics/a.jpg'"), "0,-1");

    const auto before = get_all_paths(*db)->size();
    auto cleared = clear_photos(*db);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(*cleared, before);
    EXPECT_TRUE(get_all_paths(*db)->empty());
}
