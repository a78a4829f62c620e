/*
 * Checks that compacting the vector file drops dead rows, renumbers the live ones in order and
 * leaves the database's photos on their own vectors, also when it fails or is cut off midway.
 * Library ties a VecStore in a scratch folder to a FakeLibrary, which serves as both photos table
 * and compaction journal. A typical test marks rows dead with remove_rows, compacts, drops the
 * photos with forget and then calls expect_consistent. That order matters: remove_rows looks up
 * row numbers in the photos that forget erases, and expect_consistent fails on a photo left
 * without a row.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <optional>

#include "db/vec/vec_compaction.hpp"
#include "unit/db/file_size_limit.hpp"
#include "unit/db/vec/vec_fixture.hpp"

namespace qm::db {
namespace {

using testing::FakeLibrary;
using testing::ScratchDir;
using testing::test_vector;

// A row is 16 halves of 2 bytes, so 32 bytes; the file sizes and the write limit below build on
// that.
constexpr std::size_t kCompactionDim = 16;

// The number is the row a photo gets at first, not its row for good: once rows 2 and 5 are
// compacted away, photo 6 sits in row 4.
std::string row_photo(std::size_t i) { return "/photos/p" + std::to_string(i) + ".jpg"; }

// A library of `rows` photos appended through the store, the database following the facade's order.
struct Library {
    // Declared first and so destroyed last: the folder goes only after this object has let go of
    // its store.
    ScratchDir dir;
    std::shared_ptr<FakeLibrary> db = std::make_shared<FakeLibrary>();
    std::shared_ptr<VecStore> store;
    // The expected values, keyed by path because row numbers change in a compaction.
    std::map<std::string, std::vector<float>> vectors;

    explicit Library(std::size_t rows) {
        reopen();
        for (std::size_t i = 0; i < rows; ++i) add(row_photo(i), static_cast<std::uint32_t>(i));
    }
    void reopen() {
        // Drops the old store first, so the new one knows only the file and the database; dead
        // marks held in memory are lost.
        store.reset();
        const auto entries = db->entries();
        auto opened = VecStore::open(dir.path(), kCompactionDim, entries, VecStoreOptions{db, nullptr});
        ASSERT_TRUE(opened) << opened.error().message;
        for (const auto& path : opened->paths_without_vector) db->photos[path] = {-1, false};
        store = opened->store;
    }
    void add(const std::string& path, std::uint32_t seed) {
        vectors[path] = test_vector(kCompactionDim, seed);
        const VecAppend batch[] = {{path, vectors[path]}};
        auto first = store->append(batch);
        ASSERT_TRUE(first) << first.error().message;
        // The batch has one entry, so the first row number returned is this photo's row.
        db->photos[path] = {static_cast<std::int64_t>(*first), true};
    }
    // The facade's removal: mark the rows dead; the photo rows go after the compaction.
    void remove_rows(std::initializer_list<std::size_t> indices) {
        // Only the store learns of the removal. The photos keep their row numbers, so a reopen
        // without a compaction brings these rows back to life.
        std::vector<std::uint64_t> rows;
        for (auto i : indices) rows.push_back(static_cast<std::uint64_t>(db->photos[row_photo(i)].vec_row));
        store->mark_rows_deleted(rows);
    }
    void forget(std::initializer_list<std::size_t> indices) {
        for (auto i : indices) {
            db->photos.erase(row_photo(i));
            vectors.erase(row_photo(i));
        }
    }
    // Every photo of the database points at its own vector, in memory and after a reopen.
    void expect_consistent(const char* when) {
        SCOPED_TRACE(when);
        // Pass 0 checks the store as it stands, pass 1 what a reopen reads back from the file and
        // the database.
        for (int pass = 0; pass < 2; ++pass) {
            const auto snap = store->current_snapshot();
            for (const auto& [path, photo_row] : db->photos) {
                const auto& want = vectors.at(path);
                // Must come before the casts below: -1 would turn into a huge unsigned row number.
                ASSERT_GE(photo_row.vec_row, 0) << path;
                ASSERT_LT(static_cast<std::size_t>(photo_row.vec_row), snap->rows()) << path;
                const auto got = snap->row_values(static_cast<std::uint64_t>(photo_row.vec_row));
                // Exact equality holds because test_vector rounds its values to halves beforehand.
                ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end())) << path << " pass " << pass;
                ASSERT_TRUE(snap->is_live(static_cast<std::uint64_t>(photo_row.vec_row))) << path;
            }
            if (pass == 0) reopen();
        }
        EXPECT_FALSE(db->pending);
        EXPECT_FALSE(std::filesystem::exists(compact_file_path(dir.vec_file())));
    }
};

TEST(VecCompaction, RenumbersLiveRowsInOrder) {
    Library lib(10);
    lib.remove_rows({2, 5});
    auto map = lib.store->compact();
    ASSERT_TRUE(map) << map.error().message;
    EXPECT_EQ(*map, (RowMap{{0, 0}, {1, 1}, {3, 2}, {4, 3}, {6, 4}, {7, 5}, {8, 6}, {9, 7}}));
    // Eight live rows of 32 bytes: 256 bytes, down from 320.
    EXPECT_EQ(std::filesystem::file_size(lib.dir.vec_file()), 8 * kCompactionDim * 2);
    const auto snap = lib.store->current_snapshot();
    EXPECT_EQ(snap->path_index().find(row_photo(6)), 4u);
    EXPECT_FALSE(snap->path_index().find(row_photo(2)));
    EXPECT_EQ(lib.store->deleted_rows(), 0u);
    EXPECT_EQ(lib.db->photos[row_photo(2)].vec_row, -1) << "the journal unlinks photos whose row is gone";
    lib.forget({2, 5});
    lib.add("/photos/next.jpg", 77);
    EXPECT_EQ(lib.db->photos["/photos/next.jpg"].vec_row, 8);
    lib.expect_consistent("after compaction and append");
}

TEST(VecCompaction, AllDeadAndNoneDead) {
    Library all(5);
    all.remove_rows({0, 1, 2, 3, 4});
    ASSERT_TRUE(all.store->compact());
    EXPECT_EQ(std::filesystem::file_size(all.dir.vec_file()), 0u);
    EXPECT_EQ(all.store->current_snapshot()->rows(), 0u);
    all.forget({0, 1, 2, 3, 4});
    all.add("/photos/first.jpg", 1);
    EXPECT_EQ(all.db->photos["/photos/first.jpg"].vec_row, 0);

    Library none(4);
    const auto before = std::filesystem::file_size(none.dir.vec_file());
    auto map = none.store->compact();
    ASSERT_TRUE(map);
    // Unmoved rows must be in the map too: commit_renumbering sets a photo to -1 when its row is
    // not listed.
    EXPECT_EQ(*map, (RowMap{{0, 0}, {1, 1}, {2, 2}, {3, 3}}));
    EXPECT_EQ(std::filesystem::file_size(none.dir.vec_file()), before);
    none.expect_consistent("identity compaction");
}

TEST(VecCompaction, FailuresBeforeTheSwapChangeNothing) {
    // A file_limit of 0 means no limit. With 100 bytes, the five live rows (160 bytes) do not fit
    // and the write stops inside the fourth.
    struct Case { const char* why; bool block_temp; bool fail_commit; rlim_t file_limit; const char* message_start; };
    const Case cases[] = {
        {"temporary file cannot be created", true, false, 0, "创建压实临时文件失败: "},
        {"database refuses the renumbering", false, true, 0, "database is locked"},
        // A cut-short temporary file is useless and would hold the disk's last free bytes.
        {"disk full while the temporary file is written", false, false, 100, "压实写入失败: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Library lib(6);
        lib.remove_rows({1});
        const auto bytes_before = std::filesystem::file_size(lib.dir.vec_file());
        // A directory at the temporary file's path keeps a file from being created there.
        if (c.block_temp) std::filesystem::create_directory(compact_file_path(lib.dir.vec_file()));
        lib.db->fail_commit = c.fail_commit;
        Result<RowMap> map;
        {
            // The limit lives only in this block, around compact(); the checks and the reopen
            // below run without it.
            std::optional<FileSizeLimit> limit;
            if (c.file_limit > 0) {
                limit.emplace(c.file_limit);
                ASSERT_TRUE(limit->active());
            }
            map = lib.store->compact();
        }
        ASSERT_FALSE(map);
        EXPECT_TRUE(map.error().message.starts_with(c.message_start)) << map.error().message;
        if (c.file_limit > 0) EXPECT_FALSE(std::filesystem::exists(compact_file_path(lib.dir.vec_file())));
        EXPECT_EQ(std::filesystem::file_size(lib.dir.vec_file()), bytes_before);
        EXPECT_EQ(lib.store->total_rows(), 6u);
        EXPECT_EQ(lib.store->deleted_rows(), 1u);
        EXPECT_EQ(lib.store->current_snapshot()->rows(), 6u);
        EXPECT_FALSE(lib.db->pending);
        // Both obstacles go before expect_consistent, which reopens the store and requires that
        // nothing exists at the temporary path.
        if (c.block_temp) std::filesystem::remove(compact_file_path(lib.dir.vec_file()));
        lib.db->fail_commit = false;
        lib.forget({1});
        lib.expect_consistent("after the failed compaction");
    }
}

// A kill at any point of a compaction: the next open leaves every photo pointing at its own vector.
TEST(VecCompaction, CrashAtEveryPointRecoversAtOpen) {
    const CompactionCrashPoint points[] = {CompactionCrashPoint::while_writing_temp,
                                           CompactionCrashPoint::after_temp_written,
                                           CompactionCrashPoint::after_renumbering, CompactionCrashPoint::after_swap};
    for (const auto point : points) {
        SCOPED_TRACE(static_cast<int>(point));
        Library lib(3000);  // several write batches, so a crash mid-write leaves a partial file
        // Dead rows at both ends and in between shift the live ones by different amounts: photo 1
        // moves to row 0, photo 2998 to row 2995.
        lib.remove_rows({0, 7, 1500, 2999});
        compaction_testing::crash_at(point);
        ASSERT_FALSE(lib.store->compact());
        compaction_testing::crash_at(CompactionCrashPoint::none);
        // The process is gone: what remains is the files and the database. The removal never got to
        // delete its photo rows, so those photos stay, without a vector once the numbering moved.
        lib.reopen();
        for (const std::size_t i : {0u, 7u, 1500u, 2999u}) {
            auto& p = lib.db->photos[row_photo(i)];
            // A negative row means the renumbering was committed before the crash, as these four
            // are not in its map. Either outcome is valid, depending on the crash point.
            if (p.vec_row < 0) continue;
            // Not renumbered: the row is still there (dead only in the lost memory) and still theirs.
            ASSERT_TRUE(lib.store->current_snapshot()->vector_for_path(row_photo(i))) << i;
        }
        lib.forget({0, 7, 1500, 2999});
        lib.expect_consistent("after recovery");
        // An append after recovery shows that the next row number and the file's length still
        // agree.
        lib.add("/photos/after.jpg", 12345);
        lib.expect_consistent("after recovery and an append");
    }
}

TEST(VecCompaction, OpenDropsATemporaryFileTheDatabaseNeverSaw) {
    Library lib(3);
    std::filesystem::copy_file(lib.dir.vec_file(), compact_file_path(lib.dir.vec_file()));
    // Cut to one row, the copy could not pass for the real file: photos 1 and 2 would lose their
    // vectors if the open swapped it in. The journal has nothing pending, so it has to be dropped.
    std::filesystem::resize_file(compact_file_path(lib.dir.vec_file()), kCompactionDim * 2);
    lib.reopen();
    lib.expect_consistent("stray temporary file");
}

}  // namespace
}  // namespace qm::db
