/*
 * Checks the stored status row of each source folder and the counting of photos per folder. An
 * upsert merges a report into the row field by field: some fields keep the stored value when the
 * report has nothing for them, others are cleared. Listing returns the rows keyed by folder and
 * fails as a whole on one unreadable value. The folder count at the end works on plain lists of
 * strings, without the database.
 */
#include "db/source_rows.hpp"

#include <gtest/gtest.h>

#include "unit/db/db_fixture.hpp"

using namespace qm::db;

TEST_F(DbTest, SourceUpsertKeepsCountsAndScanTimeButReplacesStatusFlagAndError) {
    ASSERT_TRUE(upsert_source_status(*db, "/pics", {"indexing", 10, 5, 0, 1700, true, "boom"}));
    auto first = list_source_statuses(*db);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->at("/pics"), (qm::SourceStatus{"indexing", 10, 5, 0, 1700, true, "boom"}));

    // The total given as 0 leaves the stored 10 and the missing scan time leaves 1700, while 7 and
    // 3 replace the counts 5 and 0. The flag and the error behave differently: left out, they go
    // back to false and to none.
    ASSERT_TRUE(upsert_source_status(*db, "/pics", {"done", 0, 7, 3, std::nullopt, std::nullopt, std::nullopt}));
    auto second = list_source_statuses(*db);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->at("/pics"), (qm::SourceStatus{"done", 10, 7, 3, 1700, false, std::nullopt}));

    ASSERT_TRUE(upsert_source_status(*db, "/pics", {"done", {}, {}, {}, 1800, {}, {}}));
    EXPECT_EQ(list_source_statuses(*db)->at("/pics").last_scan_at, 1800u);
}

// The photos a walk passed over for their names stay with the folder's row across a restart: a
// walk's count replaces the stored one (0 included), a report without a walk keeps it.
TEST_F(DbTest, SkippedNameCountIsKeptWithTheRowUntilTheNextWalk) {
    const auto skipped = [&] { return list_source_statuses(*db)->at("/pics").skipped_non_utf8; };
    ASSERT_TRUE(upsert_source_status(*db, "/pics", {"done", 3, 3, 3, 1700, false, {}, 2}));
    EXPECT_EQ(skipped(), std::optional<std::uint64_t>(2));
    // The open database is dropped first, so the reopened one has to read the count from the file.
    // skipped() looks up db on every call and so works with the new object.
    db.reset();
    auto reopened = LibraryDatabase::open(dir.path / "photo_db.sqlite");
    ASSERT_TRUE(reopened) << reopened.error().message;
    db = std::move(*reopened);
    EXPECT_EQ(skipped(), std::optional<std::uint64_t>(2)) << "after a restart";

    struct Step { SourceStatusUpsert row; std::optional<std::uint64_t> want; const char* why; };
    // The steps build on each other: 2 survives the report without a count, 5 replaces it, and 0
    // reads back as no value.
    const Step steps[] = {
        {{"embedding", 4, 1, 4, {}, {}, {}, std::nullopt}, 2, "a report of no walk keeps the count"},
        {{"done", 4, 4, 4, {}, {}, {}, 5}, 5, "a new walk replaces it"},
        {{"done", 4, 4, 4, {}, {}, {}, 0}, std::nullopt, "a walk that met none clears it"},
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(upsert_source_status(*db, "/pics", step.row)) << step.why;
        EXPECT_EQ(skipped(), step.want) << step.why;
    }
    ASSERT_TRUE(set_source_counts(*db, "/pics", 4, 4, 4, 7));
    EXPECT_EQ(skipped(), std::optional<std::uint64_t>(7)) << "a recount's walk replaces it";
    ASSERT_TRUE(set_source_counts(*db, "/pics", 4, 4, 4));
    EXPECT_EQ(skipped(), std::optional<std::uint64_t>(7)) << "a recount without a walk keeps it";
    ASSERT_TRUE(upsert_source_status(*db, "/new", {"pending", {}, {}, {}, {}, {}, {}, std::nullopt}));
    EXPECT_FALSE(list_source_statuses(*db)->at("/new").skipped_non_utf8) << "a new row starts with none";
}

TEST_F(DbTest, SourceListingIsStrictAndDeleteIsIdempotent) {
    auto empty = list_source_statuses(*db);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    exec("INSERT INTO source_dirs (dir) VALUES ('/a')");
    auto listed = list_source_statuses(*db);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->at("/a"), (qm::SourceStatus{"pending", 0, 0, 0, std::nullopt, false, std::nullopt}));

    ASSERT_TRUE(delete_source_status(*db, "/a"));
    ASSERT_TRUE(delete_source_status(*db, "/never"));
    EXPECT_TRUE(list_source_statuses(*db)->empty());

    // SQLite accepts both rows, as it keeps 'many' as text even in a numeric column; the check has
    // to happen when the rows are read.
    for (const char* bad : {"INSERT INTO source_dirs (dir, total) VALUES ('/neg', -1)",
                            "INSERT INTO source_dirs (dir, indexed) VALUES ('/txt', 'many')"}) {
        // Removing the previous bad row leaves the new one as the only possible cause of the
        // failure.
        exec("DELETE FROM source_dirs");
        exec(bad);
        EXPECT_FALSE(list_source_statuses(*db)) << bad;
    }
}

TEST(FolderKeys, PathsCountForEveryFolderThatHoldsThem) {
    struct Case {
        std::vector<std::string> dirs;
        std::vector<std::string> paths;
        std::vector<std::uint32_t> counts;
        const char* why;
    };
    // Folders are compared without regard to the kind of slash or a trailing one. In the
    // child-first case /p/2023/a.jpg and /p/2023/x/b.jpg count for both folders and /p/c.jpg only
    // for /p, which gives 2 and 3.
    const Case cases[] = {
        {{"D:\\Photos\\"}, {"D:\\Photos\\2023\\a.jpg", "D:/PhotosOld/b.jpg"}, {1}, "prefix needs the separator"},
        {{"D:/Photos", "D:/Photos/2023"}, {"D:/Photos/2023/a.jpg", "D:/Photos/b.jpg"}, {2, 1}, "nested: both hold it"},
        {{"/p/2023", "/p"}, {"/p/2023/a.jpg", "/p/2023/x/b.jpg", "/p/c.jpg"}, {2, 3}, "nested, child first"},
        {{"D:\\Photos", "D:/Photos/2023\\"},
         {"D:\\Photos\\a.jpg", "D:\\Photos\\2023\\b.jpg", "D:\\Photos2\\c.jpg"},
         {2, 1},
         "mixed separators"},
        {{"/pics"}, {"/pics"}, {0}, "the folder itself is not under it"},
        {{"E:\\"}, {"E:/a.jpg", "E:\\b\\c.jpg", "F:/d.jpg"}, {2}, "drive root"},
        {{"C:\\A", "C:/A/"}, {"C:/A/x.jpg", "C:\\A\\y.jpg"}, {2, 0}, "equal folders: the first wins"},
        {{"c:\\photos"}, {"C:\\Photos\\a.jpg"}, {0}, "case-sensitive"},
        {{"/a", "/a"}, {"/a/1.jpg"}, {1, 1}, "a folder given twice is listed twice"},
        {{"/empty"}, {}, {0}, "no photos"},
    };
    for (const auto& c : cases) {
        const auto result = count_paths_by_folder(c.paths, c.dirs);
        // The result has one entry per folder given, in the same order and spelling. The length is
        // asserted because the loop below indexes by it.
        ASSERT_EQ(result.size(), c.dirs.size()) << c.why;
        for (std::size_t i = 0; i < c.dirs.size(); ++i) {
            EXPECT_EQ(result[i].dir, c.dirs[i]) << c.why;
            EXPECT_EQ(result[i].count, c.counts[i]) << c.why << " folder " << i;
        }
    }
}
