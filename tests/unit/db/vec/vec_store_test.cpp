#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include <oneapi/tbb/task_arena.h>

#include "unit/db/vec/vec_fixture.hpp"

namespace qm::db {
namespace {

using testing::FakeLibrary;
using testing::ScratchDir;
using testing::test_vector;
using testing::write_vec_file;

constexpr std::size_t kDim = 512;

std::string photo(std::size_t i) { return "/photos/p" + std::to_string(i) + ".jpg"; }

Result<OpenedVecStore> open_store(const ScratchDir& dir, const std::shared_ptr<FakeLibrary>& db,
                                  std::size_t dim = kDim, tbb::task_arena* pool = nullptr) {
    const auto entries = db->entries();
    return VecStore::open(dir.path(), dim, entries, VecStoreOptions{db, pool});
}

// A library whose photos p0 .. p(rows-1) each own the row of their number.
std::shared_ptr<FakeLibrary> library_owning(std::size_t rows) {
    auto db = std::make_shared<FakeLibrary>();
    for (std::size_t r = 0; r < rows; ++r) db->photos[photo(r)] = {static_cast<std::int64_t>(r), true};
    return db;
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(VecStoreOpen, NoFileAndNoRowsCreatesAnEmptyFile) {
    ScratchDir dir;
    auto db = std::make_shared<FakeLibrary>();
    auto opened = open_store(dir, db);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(std::filesystem::exists(dir.vec_file()));
    EXPECT_EQ(std::filesystem::file_size(dir.vec_file()), 0u);
    EXPECT_EQ(opened->store->current_snapshot()->rows(), 0u);
    EXPECT_FALSE(opened->store->should_compact());
}

// The database wins on the row count; extra file rows are orphans that the next appends overwrite,
// and rows the file lacks open dead and are reported, never live zero vectors.
TEST(VecStoreOpen, FileLengthsThatDisagreeWithTheDatabase) {
    struct Case { std::size_t file_rows, extra_bytes; std::int64_t max_row; std::size_t missing; const char* why; };
    const Case cases[] = {
        {10, 0, 7, 0, "longer file: rows 8 and 9 are orphans"},
        {5, 0, 7, 3, "shorter file: rows 5-7 are missing"},
        {3, 100, 2, 0, "trailing partial row is ignored"},
        {3, 100, 3, 1, "a partial row never counts as the missing row"},
        {0, 0, 4, 5, "lost file"},
        // From a whole segment of rows on, the file's rows are a view of the file itself.
        {3000, 0, 1499, 0, "longer file over whole segments: rows 1500-2999 are orphans inside the view"},
        {2100, 0, 2999, 900, "shorter file over whole segments: rows 2100-2999 are missing"},
        {2048, 100, 2047, 0, "whole segments only, then a partial row"},
    };
    // On the pool the file is read at its own length before the database's rows are known, and
    // read again at theirs when the two disagree.
    tbb::task_arena arena(2);
    for (const auto& c : cases) {
        for (tbb::task_arena* pool : {static_cast<tbb::task_arena*>(nullptr), &arena}) {
            SCOPED_TRACE(c.why);
            SCOPED_TRACE(pool ? "on the pool" : "on the calling thread");
            ScratchDir dir;
            if (c.file_rows + c.extra_bytes > 0) write_vec_file(dir.vec_file(), kDim, c.file_rows, 100, c.extra_bytes);
            auto db = std::make_shared<FakeLibrary>();
            for (std::int64_t r = 0; r <= c.max_row; ++r) db->photos[photo(r)] = {r, true};
            db->photos["/photos/none.jpg"] = {-1, false};
            auto opened = open_store(dir, db, kDim, pool);
            ASSERT_TRUE(opened) << opened.error().message;
            const auto snap = opened->store->current_snapshot();
            const auto rows = static_cast<std::size_t>(c.max_row + 1);
            EXPECT_EQ(snap->rows(), rows);
            EXPECT_EQ(opened->paths_without_vector.size(), c.missing);
            EXPECT_EQ(snap->live_rows(), rows - c.missing);
            for (std::int64_t r = 0; r <= c.max_row; ++r) {
                const bool backed = static_cast<std::size_t>(r) < c.file_rows;
                EXPECT_EQ(snap->is_live(r), backed) << r;
                const auto v = snap->vector_for_path(photo(r));
                ASSERT_EQ(v.has_value(), backed) << r;
                if (backed) {
                    EXPECT_TRUE(std::equal(v->begin(), v->end(), test_vector(kDim, 100 + r).begin())) << r;
                }
            }
            // A search never meets the missing rows (a zero row would score 0 and fill the list).
            for (const auto& hit : snap->top_k(test_vector(kDim, 1), 100)) EXPECT_LT(hit.row, c.file_rows);

            // The next append takes the row after the database's last and lands at its own offset.
            const auto v = test_vector(kDim, 9);
            const VecAppend add[] = {{"/photos/new.jpg", v}};
            auto first = opened->store->append(add);
            ASSERT_TRUE(first) << first.error().message;
            EXPECT_EQ(*first, rows);
            // The opened snapshot is untouched by the append, even where it overwrote an orphan
            // row the open's view of the file covers.
            const auto after = opened->store->current_snapshot();
            EXPECT_EQ(after->row_values(rows), v);
            for (std::int64_t r = 0; r <= c.max_row && static_cast<std::size_t>(r) < c.file_rows; r += 97) {
                ASSERT_EQ(snap->row_values(r), test_vector(kDim, 100 + r)) << r;
            }
            const auto bytes = file_bytes(dir.vec_file());
            ASSERT_GE(bytes.size(), (rows + 1) * kDim * 2);
            std::vector<float> back(kDim);
            decode_f16(bytes.data() + rows * kDim * 2, back.data(), kDim);
            EXPECT_EQ(back, v);
            if (c.file_rows < rows) {
                // The gap reads back as zero bytes, not as stray data.
                for (std::size_t i = c.file_rows * kDim * 2 + c.extra_bytes; i < rows * kDim * 2; ++i) ASSERT_EQ(bytes[i], 0) << i;
            }
        }
    }
}

TEST(VecStoreOpen, RowsWithoutEmbeddingOpenDeadAndNeverShadowTheOwner) {
    ScratchDir dir;
    write_vec_file(dir.vec_file(), kDim, 4, 200);
    auto db = std::make_shared<FakeLibrary>();
    db->photos["/a.jpg"] = {0, true};
    db->photos["/b.jpg"] = {1, false};  // dead row
    db->photos["/c.jpg"] = {2, true};
    db->photos["/stale.jpg"] = {2, false};  // stale pointer at c's row
    db->photos["/d.jpg"] = {3, true};
    auto opened = open_store(dir, db);
    ASSERT_TRUE(opened);
    auto& store = *opened->store;
    const auto snap = store.current_snapshot();
    EXPECT_EQ(snap->live_rows(), 3u);
    EXPECT_FALSE(snap->vector_for_path("/b.jpg"));
    EXPECT_FALSE(snap->vector_for_path("/stale.jpg"));
    ASSERT_NE(snap->path_of_row(2), nullptr);
    EXPECT_EQ(*snap->path_of_row(2), "/c.jpg");
    EXPECT_EQ(store.deleted_rows(), 1u) << "the dead row counts towards compaction";

    // Embedding the stale photo gives it its own row and leaves c alone.
    const auto v = test_vector(kDim, 5);
    const VecAppend add[] = {{"/stale.jpg", v}};
    ASSERT_TRUE(store.append(add));
    EXPECT_TRUE(store.current_snapshot()->vector_for_path("/c.jpg"));
}

// An opening dropped before its rows came (the database read failed) waits for its read and
// leaves the file as it was for the next open; an open from inside the pool never hangs on it.
TEST(VecStoreOpen, AnOpeningDroppedUnfinishedLeavesTheFileAsItWas) {
    constexpr std::size_t dim = 64, rows = 3000;
    ScratchDir dir;
    write_vec_file(dir.vec_file(), dim, rows, 0);
    const auto before = file_bytes(dir.vec_file());
    auto db = library_owning(rows);
    tbb::task_arena pool(2);
    for (int i = 0; i < 3; ++i) {
        auto opening = VecStoreOpening::begin(dir.path(), dim, VecStoreOptions{db, &pool});
        ASSERT_TRUE(opening) << opening.error().message;
    }
    EXPECT_EQ(file_bytes(dir.vec_file()), before);
    auto opening = VecStoreOpening::begin(dir.path(), dim, VecStoreOptions{db, &pool});
    ASSERT_TRUE(opening) << opening.error().message;
    auto opened = std::move(*opening).finish(db->entries());
    ASSERT_TRUE(opened) << opened.error().message;
    const auto snap = opened->store->current_snapshot();
    ASSERT_EQ(snap->live_rows(), rows);
    for (std::size_t r = 0; r < rows; r += 97) EXPECT_EQ(snap->vector_for_path(photo(r)), test_vector(dim, r)) << r;

    // Opened from a thread of the pool itself, even of a pool of one, the open still finishes:
    // its wait takes part in the read.
    tbb::task_arena one(1);
    for (tbb::task_arena* arena : {&pool, &one}) {
        arena->execute([&] {
            auto inside = VecStore::open(dir.path(), dim, db->entries(), VecStoreOptions{db, arena});
            ASSERT_TRUE(inside) << inside.error().message;
            EXPECT_EQ(inside->store->current_snapshot()->live_rows(), rows);
        });
    }
}

// Rows opened from the file hold its bytes exactly, whether a segment's bytes end on a page or
// not (3 values a row: 6 KiB a segment), in the part-filled last segment, and in rows appended
// after the open; a reopen holds what the store held before it.
TEST(VecStoreOpen, OpenedRowsHoldTheFilesBytesForAnyRowSize) {
    constexpr std::size_t rows = 2 * VecSnapshot::kSegmentRows + 500;
    tbb::task_arena pool(2);
    for (const std::size_t dim : {std::size_t{3}, std::size_t{512}}) {
        for (tbb::task_arena* arena : {static_cast<tbb::task_arena*>(nullptr), &pool}) {
            SCOPED_TRACE(::testing::Message() << dim << " values a row, " << (arena ? "on the pool" : "on the calling thread"));
            ScratchDir dir;
            write_vec_file(dir.vec_file(), dim, rows, 7);
            auto db = library_owning(rows);
            auto opened = open_store(dir, db, dim, arena);
            ASSERT_TRUE(opened) << opened.error().message;
            std::vector<VecAppend> batch;
            std::vector<std::string> paths;
            std::vector<std::vector<float>> added;
            for (std::size_t i = 0; i < 700; ++i) {  // past the last segment's end
                paths.push_back("/photos/added" + std::to_string(i) + ".jpg");
                added.push_back(test_vector(dim, 90'000 + static_cast<std::uint32_t>(i)));
            }
            for (std::size_t i = 0; i < added.size(); ++i) batch.push_back({paths[i], added[i]});
            ASSERT_EQ(opened->store->append(batch).value(), rows);
            for (std::size_t i = 0; i < added.size(); ++i) db->photos[paths[i]] = {static_cast<std::int64_t>(rows + i), true};

            const auto bytes = file_bytes(dir.vec_file());
            ASSERT_EQ(bytes.size(), (rows + added.size()) * dim * 2);
            const auto before = opened->store->current_snapshot();
            auto reopened = open_store(dir, db, dim, arena);
            ASSERT_TRUE(reopened) << reopened.error().message;
            const auto after = reopened->store->current_snapshot();
            for (const auto& snap : {before, after}) {
                ASSERT_EQ(snap->rows(), rows + added.size());
                ASSERT_EQ(snap->live_rows(), rows + added.size());
                for (std::size_t r = 0; r < snap->rows(); ++r)
                    ASSERT_EQ(std::memcmp(snap->row_halves(r).data(), bytes.data() + r * dim * 2, dim * 2), 0) << r;
            }
            const auto q = test_vector(dim, 4242);
            EXPECT_EQ(before->top_k(q, 25), after->top_k(q, 25));
        }
    }
}

// A snapshot opened from the file keeps its rows when a compaction replaces the file, and after
// the store that made it is gone.
TEST(VecSnapshotIsolation, OpenedRowsOutliveTheFileTheyWereOpenedFrom) {
    constexpr std::size_t dim = 16, rows = 3000;
    ScratchDir dir;
    write_vec_file(dir.vec_file(), dim, rows, 0);
    const auto original = file_bytes(dir.vec_file());
    auto db = library_owning(rows);
    auto opened = open_store(dir, db, dim);
    ASSERT_TRUE(opened);
    const auto held = opened->store->current_snapshot();
    std::vector<std::uint64_t> dead;
    for (std::uint64_t r = 0; r < rows; r += 2) dead.push_back(r);
    opened->store->mark_rows_deleted(dead);
    ASSERT_TRUE(opened->store->compact());
    opened->store.reset();
    ASSERT_EQ(std::filesystem::file_size(dir.vec_file()), rows / 2 * dim * 2) << "the file was replaced";
    for (std::size_t r = 0; r < rows; ++r) {
        ASSERT_EQ(std::memcmp(held->row_halves(r).data(), original.data() + r * dim * 2, dim * 2), 0) << r;
        ASSERT_TRUE(held->is_live(r)) << r;
    }
    const auto reopened = open_store(dir, db, dim);
    ASSERT_TRUE(reopened);
    const auto snap = reopened->store->current_snapshot();
    ASSERT_EQ(snap->rows(), rows / 2);
    for (std::size_t r = 0; r < snap->rows(); ++r) ASSERT_EQ(snap->row_values(r), test_vector(dim, 2 * r + 1)) << r;
}

TEST(VecStoreOpen, RefusesAZeroDimension) {
    ScratchDir dir;
    auto db = std::make_shared<FakeLibrary>();
    EXPECT_FALSE(open_store(dir, db, 0));
}

TEST(VecStoreAppend, RejectsBadBatchesBeforeReservingRows) {
    ScratchDir dir;
    auto db = std::make_shared<FakeLibrary>();
    auto opened = open_store(dir, db);
    ASSERT_TRUE(opened);
    auto& store = *opened->store;

    EXPECT_EQ(store.append({}).value(), 0u);
    const auto good = test_vector(kDim, 1);
    const std::vector<float> short_vector(511, 0.0f);
    const VecAppend wrong_dim[] = {{"/a", good}, {"/b", short_vector}};
    auto r = store.append(wrong_dim);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "向量维度不匹配：第 1 条为 511，期望 512");

    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        auto v = good;
        v[100] = bad;
        const VecAppend non_finite[] = {{"/a", good}, {"/b", v}};
        auto refused = store.append(non_finite);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "向量含非有限值：第 1 条");
    }
    EXPECT_EQ(store.total_rows(), 0u);
    EXPECT_EQ(std::filesystem::file_size(dir.vec_file()), 0u);
}

TEST(VecStoreAppend, StoresWhatTheFileHoldsAndKeepsOneRowPerPath) {
    ScratchDir dir;
    auto db = std::make_shared<FakeLibrary>();
    auto opened = open_store(dir, db);
    ASSERT_TRUE(opened);
    auto& store = *opened->store;

    std::vector<float> raw(kDim, 0.0f);
    raw[0] = 0.1f;  // not a half: memory must hold the half, not this
    raw[1] = 1e-8f;
    const auto b = test_vector(kDim, 2);
    const VecAppend first_batch[] = {{"/a", raw}, {"/b", b}};
    ASSERT_EQ(store.append(first_batch).value(), 0u);
    auto snap = store.current_snapshot();
    const auto written = file_bytes(dir.vec_file());
    ASSERT_EQ(written.size(), 2 * kDim * 2);
    for (std::uint64_t r = 0; r < 2; ++r)
        EXPECT_EQ(std::memcmp(snap->row_halves(r).data(), written.data() + r * kDim * 2, kDim * 2), 0)
            << "memory holds the halves written, row " << r;
    EXPECT_EQ(snap->vector_for_path("/a")->front(), f16_to_f32(f32_to_f16(0.1f)));
    EXPECT_EQ((*snap->vector_for_path("/a"))[1], 0.0f);

    // Re-embedding /a: the new row wins and the old one is dead and counted, so a search lists /a once.
    const auto a2 = test_vector(kDim, 3);
    const VecAppend again[] = {{"/a", a2}, {"/c", b}, {"/c", a2}};
    ASSERT_EQ(store.append(again).value(), 2u);
    snap = store.current_snapshot();
    EXPECT_EQ(snap->rows(), 5u);
    EXPECT_FALSE(snap->is_live(0));
    EXPECT_FALSE(snap->is_live(3)) << "the same path twice in a batch keeps the later row";
    EXPECT_EQ(snap->path_index().find("/a"), 2u);
    EXPECT_EQ(snap->path_index().find("/c"), 4u);
    EXPECT_EQ(store.deleted_rows(), 2u);
    const auto hits = snap->top_k(a2, 10);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].row, 2u);
    EXPECT_EQ(hits[1].row, 4u) << "equal vectors tie, lower row first";
    EXPECT_EQ(hits[0].score, hits[1].score);

    // Reopening from the database's pointers gives the same live rows.
    db->photos["/a"] = {2, true};
    db->photos["/b"] = {1, true};
    db->photos["/c"] = {4, true};
    opened->store.reset();
    auto reopened = open_store(dir, db);
    ASSERT_TRUE(reopened);
    auto again_snap = reopened->store->current_snapshot();
    const auto a_back = *again_snap->vector_for_path("/a");
    EXPECT_TRUE(std::equal(a_back.begin(), a_back.end(), a2.begin(), a2.end()));
    EXPECT_EQ(again_snap->live_rows(), 3u);
}

TEST(VecStoreMarks, CountEachLiveRowOnceAndDriveShouldCompact) {
    ScratchDir dir;
    write_vec_file(dir.vec_file(), 4, 100, 0);
    auto db = std::make_shared<FakeLibrary>();
    for (int r = 0; r < 100; ++r) db->photos[photo(r)] = {r, true};
    auto opened = open_store(dir, db, 4);
    ASSERT_TRUE(opened);
    auto& store = *opened->store;
    const std::uint64_t first[] = {0, 1, 1, 500, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    store.mark_rows_deleted(first);
    EXPECT_EQ(store.deleted_rows(), 19u) << "duplicate and out-of-range rows are not counted";
    EXPECT_FALSE(store.should_compact());
    const std::uint64_t dead_again[] = {0, 5};
    store.mark_rows_deleted(dead_again);
    EXPECT_EQ(store.deleted_rows(), 19u);
    const std::uint64_t one_more[] = {19};
    store.mark_rows_deleted(one_more);
    EXPECT_TRUE(store.should_compact());
    EXPECT_EQ(store.current_snapshot()->live_rows(), 80u);
}

// The kept row of a photo stored twice takes its path back from the removed row, in one snapshot.
TEST(VecStoreMarks, RetireAndRepointMovesAPathBackToItsKeptRow) {
    ScratchDir dir;
    write_vec_file(dir.vec_file(), kDim, 2, 300);
    auto db = std::make_shared<FakeLibrary>();
    db->photos["/a.jpg"] = {0, true};
    db->photos["/b.jpg"] = {1, true};
    auto opened = open_store(dir, db);
    ASSERT_TRUE(opened);
    auto& store = *opened->store;
    const auto newer = test_vector(kDim, 9);
    const VecAppend again[] = {{"/a.jpg", newer}};
    ASSERT_EQ(store.append(again).value_or(0), 2u);  // row 0 dies, row 2 speaks for /a.jpg
    const auto before = store.current_snapshot();
    ASSERT_EQ(store.deleted_rows(), 1u);

    const std::uint64_t dead[] = {2};
    const PathRow owners[] = {
        {"/a.jpg", 0},   // the kept row: named again and live again
        {"/b.jpg", 0},   // row 0 was never /b.jpg's: left alone
        {"/a.jpg", 99},  // beyond the file: left alone
    };
    store.retire_and_repoint(dead, owners);
    const auto after = store.current_snapshot();
    EXPECT_EQ(after->path_index().find("/a.jpg"), 0u);
    EXPECT_EQ(after->path_index().find("/b.jpg"), 1u);
    EXPECT_TRUE(after->is_live(0));
    EXPECT_FALSE(after->is_live(2));
    EXPECT_EQ(after->live_rows(), 2u);
    EXPECT_EQ(store.deleted_rows(), 1u) << "one row died, one came back";
    const auto own = after->vector_for_path("/a.jpg");
    ASSERT_TRUE(own);
    const auto first = test_vector(kDim, 300);
    EXPECT_TRUE(std::equal(own->begin(), own->end(), first.begin()));
    EXPECT_EQ(before->path_index().find("/a.jpg"), 2u) << "a reader's snapshot never changes";
    EXPECT_TRUE(before->is_live(2));

    store.retire_and_repoint(dead, owners);
    EXPECT_EQ(store.current_snapshot(), after) << "nothing left to change publishes nothing";
}

TEST(VecSnapshotIsolation, ReadersKeepTheSnapshotTheyTook) {
    ScratchDir dir;
    auto db = std::make_shared<FakeLibrary>();
    auto opened = open_store(dir, db, 8);
    ASSERT_TRUE(opened);
    auto& store = *opened->store;
    std::vector<std::vector<float>> vectors;
    for (int i = 0; i < 3000; ++i) vectors.push_back(test_vector(8, i));
    std::vector<std::shared_ptr<const VecSnapshot>> held;
    for (int i = 0; i < 3000; ++i) {
        const auto path = photo(i);
        const VecAppend add[] = {{path, vectors[i]}};
        ASSERT_EQ(store.append(add).value(), static_cast<std::uint64_t>(i));
        if (i % 500 == 0) {
            const std::uint64_t dead[] = {static_cast<std::uint64_t>(i / 2)};
            store.mark_rows_deleted(dead);
            held.push_back(store.current_snapshot());
        }
    }
    // Every held snapshot still shows exactly its own rows, flags and paths, across segment edges.
    for (std::size_t h = 0; h < held.size(); ++h) {
        const auto& snap = *held[h];
        const std::size_t rows = h * 500 + 1;
        ASSERT_EQ(snap.rows(), rows);
        for (std::size_t r = 0; r < rows; ++r) {
            const bool killed = r % 250 == 0 && r / 250 <= h && r <= (h * 500) / 2;
            ASSERT_EQ(snap.is_live(r), !killed) << h << "/" << r;
            ASSERT_EQ(snap.row_values(r), vectors[r]) << h << "/" << r;
        }
        EXPECT_FALSE(snap.path_index().find(photo(rows)));
    }
}

// A retired row is written over in place for its photo: the file keeps its size, the row its
// number, and snapshots taken before keep what they showed. Only a dead row that no other photo
// holds may be written over, and a refused batch changes nothing.
TEST(VecStoreReplace, WritesARetiredRowInPlaceAndRefusesAnyOther) {
    ScratchDir dir;
    auto db = std::make_shared<FakeLibrary>();
    auto opened = open_store(dir, db, 8);
    ASSERT_TRUE(opened);
    auto& store = *opened->store;
    // Across a segment edge, so that a rewritten row lies in a segment older snapshots share.
    for (int i = 0; i < 1100; ++i) {
        const auto path = photo(i);
        const auto v = test_vector(8, i);
        const VecAppend add[] = {{path, v}};
        ASSERT_TRUE(store.append(add));
    }
    const std::uint64_t retired[] = {5, 1050};
    store.mark_rows_deleted(retired);
    const auto before = store.current_snapshot();
    const auto size_before = std::filesystem::file_size(dir.vec_file());

    const auto fresh = test_vector(8, 9000), other = test_vector(8, 9001), nan_vector = std::vector<float>(8, NAN);
    const auto p5 = photo(5), p6 = photo(6), p1050 = photo(1050), stranger = photo(5000);
    struct Case { std::uint64_t row; std::string_view path; const std::vector<float>* vector; const char* why; };
    const Case refused[] = {
        {6, p6, &fresh, "a live row"},
        {5, stranger, &fresh, "another photo's retired row"},
        {1100, p5, &fresh, "a row past the file"},
        {5, p5, &nan_vector, "a vector that is not finite"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.why);
        const VecReplace batch[] = {{1050, p1050, other}, {c.row, c.path, *c.vector}};
        EXPECT_FALSE(store.replace(batch));
        EXPECT_EQ(store.current_snapshot(), before) << "nothing published";
    }

    const VecReplace batch[] = {{5, p5, fresh}, {1050, p1050, other}};
    ASSERT_TRUE(store.replace(batch));
    const auto after = store.current_snapshot();
    EXPECT_EQ(after->rows(), 1100u);
    EXPECT_EQ(std::filesystem::file_size(dir.vec_file()), size_before);
    EXPECT_EQ(store.deleted_rows(), 0u);
    EXPECT_EQ(after->vector_for_path(p5), fresh);
    EXPECT_EQ(after->vector_for_path(p1050), other);
    EXPECT_EQ(after->top_k(fresh, 1).at(0).row, 5u);
    EXPECT_EQ(before->row_values(5), test_vector(8, 5)) << "a held snapshot never changes";
    EXPECT_EQ(before->row_values(1050), test_vector(8, 1050));
    EXPECT_FALSE(before->is_live(5));

    // What the file holds now is what the next open reads.
    for (int i = 0; i < 1100; ++i) db->photos[photo(i)] = {i, true};
    opened->store.reset();
    auto reopened = open_store(dir, db, 8);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->store->current_snapshot()->vector_for_path(p5), fresh);
    EXPECT_EQ(reopened->store->current_snapshot()->vector_for_path(p1050), other);
    EXPECT_EQ(reopened->store->current_snapshot()->vector_for_path(p6), test_vector(8, 6));
}

TEST(VecSnapshotQueries, EdgeCases) {
    ScratchDir dir;
    auto db = std::make_shared<FakeLibrary>();
    auto opened = open_store(dir, db, 4);
    ASSERT_TRUE(opened);
    auto& store = *opened->store;
    const std::vector<float> q = {0.5f, 0.5f, 0.5f, 0.5f};
    EXPECT_TRUE(store.current_snapshot()->top_k(q, 10).empty());

    const std::vector<float> v0 = {1, 0, 0, 0}, v1 = {0.5f, 0.5f, 0.5f, 0.5f}, v2 = {0, 1, 0, 0};
    const VecAppend add[] = {{"/x/a.jpg", v0}, {"/x/b.jpg", v1}, {"/x/c.jpg", v2}};
    ASSERT_TRUE(store.append(add));
    const std::uint64_t dead[] = {2};
    store.mark_rows_deleted(dead);
    const auto snap = store.current_snapshot();

    EXPECT_TRUE(snap->top_k(q, 0).empty());
    const auto all = snap->top_k(q, 99);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].row, 1u);
    EXPECT_EQ(all[0].score, 1.0f);

    const std::uint64_t among[] = {2, 0, 7, 1, 0};
    const auto some = snap->top_k_among_rows(q, among, 10);
    ASSERT_EQ(some.size(), 3u) << "dead and out-of-range rows skipped, duplicates listed twice";
    EXPECT_EQ(some[0].row, 1u);
    EXPECT_EQ(some[1].row, 0u);
    EXPECT_EQ(some[2].row, 0u);
    EXPECT_TRUE(snap->top_k_among_rows(q, {}, 10).empty());

    EXPECT_TRUE(snap->vector_for_path("/x/a.jpg"));
    EXPECT_FALSE(snap->vector_for_path("/X/a.jpg")) << "letter case";
    EXPECT_FALSE(snap->vector_for_path("\\x\\a.jpg")) << "separators";
    EXPECT_FALSE(snap->vector_for_path("/x/c.jpg")) << "dead row";
    const std::string candidates[] = {"/x/c.jpg", "/x/b.jpg", "/nope", "/x/a.jpg"};
    EXPECT_EQ(snap->rows_for_candidate_paths(candidates), (std::vector<std::uint64_t>{1, 0}));

    std::vector<std::string> paths;
    snap->for_each_live_row([&](std::uint64_t, const std::string& path, std::span<const float>) { paths.push_back(path); });
    EXPECT_EQ(paths, (std::vector<std::string>{"/x/a.jpg", "/x/b.jpg"}));
}

// A large file decodes on the pool (from 50,000 rows) to the same values, and a large scan on the
// pool gives the same hits as on the calling thread.
// 60,000 rows of 64 values: a few megabytes, enough for the read to go over the pool in pieces,
// the last one partial.
TEST(VecStoreParallel, ReadAndScanMatchTheSerialResults) {
    constexpr std::size_t dim = 64, rows = 60'000;
    ScratchDir dir;
    write_vec_file(dir.vec_file(), dim, rows, 0);
    auto db = std::make_shared<FakeLibrary>();
    for (std::size_t r = 0; r < rows; ++r) db->photos[photo(r)] = {static_cast<std::int64_t>(r), r % 5 != 0};
    tbb::task_arena pool(4);
    auto parallel = open_store(dir, db, dim, &pool);
    ASSERT_TRUE(parallel);
    auto serial = open_store(dir, db, dim, nullptr);
    ASSERT_TRUE(serial);
    const auto a = parallel->store->current_snapshot();
    const auto b = serial->store->current_snapshot();
    ASSERT_EQ(a->rows(), rows);
    for (std::size_t r = 0; r < rows; r += 997) ASSERT_EQ(a->row_values(r), test_vector(dim, r)) << r;
    // Both opens hold the file's bytes themselves, row after row.
    const auto bytes = file_bytes(dir.vec_file());
    ASSERT_EQ(bytes.size(), rows * dim * 2);
    for (std::size_t r = 0; r < rows; ++r) {
        ASSERT_EQ(std::memcmp(a->row_halves(r).data(), bytes.data() + r * dim * 2, dim * 2), 0) << r;
        ASSERT_EQ(std::memcmp(b->row_halves(r).data(), bytes.data() + r * dim * 2, dim * 2), 0) << r;
    }
    const auto q = test_vector(dim, 4242);
    for (std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{5000}, rows}) {
        const auto on_pool = a->top_k(q, k, &pool);
        EXPECT_EQ(on_pool, a->top_k(q, k)) << k;
        EXPECT_EQ(on_pool.size(), std::min(k, rows - rows / 5));
    }
}

// The rows' paths, live flags and path index built over the pool are those of the serial open,
// whatever the order of the entries and when two photos claim one row.
TEST(VecStoreParallel, RowPathsAndPathIndexMatchTheSerialOpen) {
    constexpr std::size_t dim = 8, rows = 60'000;
    ScratchDir dir;
    write_vec_file(dir.vec_file(), dim, rows - 10, 0);  // the last ten rows are missing
    auto db = std::make_shared<FakeLibrary>();
    std::vector<VecRowEntry> by_row;
    for (std::size_t r = 0; r < rows; ++r) by_row.push_back({photo(r), static_cast<std::int64_t>(r), r % 7 != 3});
    by_row.push_back({"/photos/not-embedded.jpg", 5, false});
    by_row.push_back({"/photos/no-row.jpg", -1, true});
    auto claimed_twice = by_row;
    claimed_twice.push_back({"/photos/second-claim.jpg", 42, true});
    claimed_twice.push_back({photo(9), 43, true});  // a path given twice: its later row wins
    auto reversed = by_row;
    std::reverse(reversed.begin(), reversed.end());
    struct Case {
        const char* why;
        const std::vector<VecRowEntry>& entries;
    };
    const Case cases[] = {{"rows ascending, as the database lists them", by_row},
                          {"rows descending", reversed},
                          {"a row claimed twice, a path given twice", claimed_twice}};
    tbb::task_arena pool(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto parallel = VecStore::open(dir.path(), dim, c.entries, VecStoreOptions{db, &pool});
        auto serial = VecStore::open(dir.path(), dim, c.entries, VecStoreOptions{db, nullptr});
        ASSERT_TRUE(parallel && serial);
        EXPECT_EQ(parallel->paths_without_vector, serial->paths_without_vector);
        EXPECT_EQ(parallel->paths_without_vector.size(), 10u)
            << "rows 59990..59999, one of them not embedded, and the claim without a row";
        const auto a = parallel->store->current_snapshot();
        const auto b = serial->store->current_snapshot();
        ASSERT_EQ(a->rows(), b->rows());
        EXPECT_EQ(a->live_rows(), b->live_rows());
        EXPECT_EQ(parallel->store->deleted_rows(), serial->store->deleted_rows());
        for (std::size_t r = 0; r < rows; ++r) {
            ASSERT_EQ(a->is_live(r), b->is_live(r)) << r;
            const std::string* pa = a->path_of_row(r);
            const std::string* pb = b->path_of_row(r);
            ASSERT_EQ(pa == nullptr, pb == nullptr) << r;
            if (pa != nullptr) ASSERT_EQ(*pa, *pb) << r;
        }
        ASSERT_EQ(a->path_index().size(), b->path_index().size());
        b->path_index().for_each([&](const std::shared_ptr<const std::string>& path, std::uint64_t row) {
            ASSERT_EQ(a->path_index().find(*path), row) << *path;
        });
    }
    EXPECT_EQ(VecStore::open(dir.path(), dim, claimed_twice, VecStoreOptions{db, &pool})
                  ->store->current_snapshot()
                  ->path_index()
                  .find(photo(9)),
              43u);
}

// The opened paths are shared in pieces of the entries: a path stays readable as long as a
// snapshot holds it, when the opened snapshot and most of its piece's paths are gone (a compaction
// keeps a few rows of each piece, the store is reopened over them, the old store dropped).
TEST(VecStoreParallel, OpenedPathsOutliveTheSnapshotsTheyWereOpenedWith) {
    constexpr std::size_t dim = 4, rows = 60'000;
    ScratchDir dir;
    write_vec_file(dir.vec_file(), dim, rows, 0);
    auto db = std::make_shared<FakeLibrary>();
    std::vector<VecRowEntry> entries;
    for (std::size_t r = 0; r < rows; ++r) entries.push_back({photo(r), static_cast<std::int64_t>(r), true});
    tbb::task_arena pool(4);
    for (tbb::task_arena* arena : {&pool, static_cast<tbb::task_arena*>(nullptr)}) {
        SCOPED_TRACE(arena ? "on the pool" : "on the calling thread");
        auto opened = VecStore::open(dir.path(), dim, entries, VecStoreOptions{db, arena});
        ASSERT_TRUE(opened);
        std::vector<std::uint64_t> dead;
        for (std::uint64_t r = 0; r < rows; ++r)
            if (r % 5000 != 7) dead.push_back(r);
        opened->store->mark_rows_deleted(dead);
        auto map = opened->store->compact();
        ASSERT_TRUE(map) << map.error().message;
        const auto compacted = opened->store->current_snapshot();
        opened->store.reset();
        ASSERT_EQ(compacted->rows(), rows / 5000);
        for (std::uint64_t to = 0; to < compacted->rows(); ++to) {
            const std::string want = photo(to * 5000 + 7);
            ASSERT_NE(compacted->path_of_row(to), nullptr) << to;
            EXPECT_EQ(*compacted->path_of_row(to), want);
            EXPECT_EQ(compacted->path_index().find(want), to);
        }
        write_vec_file(dir.vec_file(), dim, rows, 0);  // the next case opens the whole file again
    }
}

}  // namespace
}  // namespace qm::db
