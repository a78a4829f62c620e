/*
 * Puts path lists longer than one chunk through the chunk helper and several delete functions. The
 * first test checks the cutting alone, with no rows involved. The others store 1203 rows, delete
 * by list and then read the tables back, so a chunk that is skipped, counted twice or kept after
 * an error shows up as a wrong count or a wrong survivor.
 */
#include "db/sql/path_lists.hpp"

#include <gtest/gtest.h>

#include "db/photo_writes.hpp"
#include "db/row_maintenance.hpp"
#include "unit/db/db_fixture.hpp"

using namespace qm;
using namespace qm::db;

namespace {

class PathListsTest : public DbTest {
protected:
    // n stored paths "/p0".."/p<n-1>" in photo_removals, a table whose rows are nothing but a path.
    std::vector<std::string> store_removals(int n) {
        std::vector<std::string> paths;
        std::string sql;
        for (int i = 0; i < n; ++i) {
            paths.push_back("/p" + std::to_string(i));
            sql += "INSERT INTO photo_removals(path) VALUES ('/p" + std::to_string(i) + "');";
        }
        exec(sql);
        return paths;
    }
};

}  // namespace

TEST_F(PathListsTest, ChunksCoverEveryPathOnceInOrderUnderTheLimit) {
    struct Case {
        std::size_t paths;
        std::vector<std::size_t> chunks;
    };
    const Case cases[] = {
        {0, {}},
        {1, {1}},
        {kPathChunk, {kPathChunk}},
        {2 * kPathChunk + 3, {kPathChunk, kPathChunk, 3}},  // the last chunk is the rest
    };
    for (const auto& c : cases) {
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < c.paths; ++i) paths.push_back(std::to_string(i));
        std::vector<std::size_t> sizes;
        // Runs on across chunks rather than restarting in each, so a path that is dropped,
        // repeated or out of order at a chunk border breaks the comparison. For zero paths the
        // callback must not run at all, which leaves sizes empty.
        std::size_t next = 0;
        auto done = for_each_path_chunk(std::span<const std::string>(paths),
                                        [&](std::span<const std::string> chunk, const std::string& list) -> Result<void> {
                                            EXPECT_EQ(list, placeholders(chunk.size()));
                                            for (const auto& p : chunk) EXPECT_EQ(p, std::to_string(next++));
                                            sizes.push_back(chunk.size());
                                            return {};
                                        });
        ASSERT_TRUE(done);
        EXPECT_EQ(sizes, c.chunks) << c.paths;
    }
    EXPECT_EQ(placeholders(3), "?,?,?");
    EXPECT_EQ(placeholders(0), "");
}

TEST_F(PathListsTest, ADeleteLongerThanAChunkTakesEveryListedRowAndCountsEachOnce) {
    auto paths = store_removals(1203);
    // All but /p5 and /p1202, a path listed twice, and one that was never stored.
    std::vector<std::string> doomed;
    for (const auto& p : paths)
        if (p != "/p5" && p != "/p1202") doomed.push_back(p);
    // The list now holds 1201 + 2 = 1203 entries, but only 1201 rows can go. The first "/p7"
    // stands near the front and this one near the end, so by the time it is reached its row is
    // already deleted and adds nothing to the count.
    doomed.push_back("/p7");
    doomed.push_back("/never");
    {
        auto conn = db->lock_connection();
        ASSERT_TRUE(conn);
        auto deleted = delete_rows_by_paths(*conn, "photo_removals", doomed);
        ASSERT_TRUE(deleted) << deleted.error().message;
        EXPECT_EQ(*deleted, 1201u);
    }
    EXPECT_EQ(column("SELECT path FROM photo_removals ORDER BY path"), (std::vector<std::string>{"/p1202", "/p5"}));
}

TEST_F(PathListsTest, ADeleteThatFailsInALaterChunkIsAnErrorAndTheTransactionUndoesTheRest) {
    auto paths = store_removals(1203);
    // RAISE(ABORT) undoes only the statement that hit it and leaves the transaction open. Deletes
    // from earlier chunks would therefore survive without a rollback of the whole transaction,
    // which is what the count of 1203 below proves.
    exec("CREATE TRIGGER refuse BEFORE DELETE ON photo_removals WHEN OLD.path = '/p1100' BEGIN "
         "SELECT RAISE(ABORT, 'refused'); END;");
    auto dropped = withdraw_photo_removals(*db, paths);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().message, "refused");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photo_removals"), "1203") << "the first two chunks came back";
}

TEST_F(PathListsTest, PhotoDeletesLongerThanAChunkTakeTheirRowsAndPendingRemovals) {
    std::string sql;
    std::vector<std::string> paths;
    for (int i = 0; i < 1203; ++i) {
        const std::string p = "/p" + std::to_string(i);
        paths.push_back(p);
        sql += "INSERT INTO photos (image_id, path) VALUES ('id" + p + "', '" + p + "');";
    }
    exec(sql);
    // Every photo gets a pending removal first. Dropping 1100 of them must clear both tables for
    // those paths, leaving 1203 - 1100 = 103 pending removals and 103 photos for the second
    // delete.
    ASSERT_TRUE(note_photo_removals(*db, paths));
    const std::vector<std::string> first(paths.begin(), paths.begin() + 1100);
    auto dropped = drop_removed_photos(*db, first);
    ASSERT_TRUE(dropped) << dropped.error().message;
    EXPECT_EQ(*dropped, 1100u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photo_removals"), "103");
    const std::vector<std::string> rest(paths.begin() + 1100, paths.end());
    auto deleted = delete_photos_by_paths(*db, rest);
    ASSERT_TRUE(deleted) << deleted.error().message;
    EXPECT_EQ(*deleted, 103u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos"), "0");
}
