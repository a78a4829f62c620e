#include "db/photo_library.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "db/photo_lookup.hpp"
#include "db/photo_writes.hpp"
#include "db/row_maintenance.hpp"
#include "db/vec/vec_compaction.hpp"
#include "unit/db/db_fixture.hpp"
#include "unit/db/file_size_limit.hpp"

using namespace qm::db;

namespace {

// Values exact in half precision, different for every photo.
std::vector<float> vec_of(int i) {
    std::vector<float> v(kEmbeddingDim);
    for (std::size_t j = 0; j < v.size(); ++j) v[j] = static_cast<float>(static_cast<int>((i * 31 + j * 7 + i * j) % 17) - 8) / 16.0f;
    v[static_cast<std::size_t>(i) % kEmbeddingDim] = 4.0f;  // each photo has its own strongest dimension
    return v;
}

std::string path_of(int i) { return "/lib/p" + std::to_string(i) + ".jpg"; }

PhotoRecord photo(int i, bool embedded = true) {
    PhotoRecord r;
    r.file.image_id = "img" + std::to_string(i);
    r.file.path = path_of(i);
    r.meta.datetime = "2024-01-01 00:00:" + std::to_string(10 + i % 50);
    r.meta.camera = "Cam" + std::to_string(i);
    r.meta.width = i;
    r.has_embedding = embedded;
    if (embedded) r.embedding = vec_of(i);
    return r;
}

}  // namespace

class PhotoLibraryTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        reopen_store();
    }
    void TearDown() override {
        qm::db::compaction_testing::crash_at(CompactionCrashPoint::none);
        store.reset();
    }
    void reopen_store() {
        store.reset();
        auto opened = open_vector_store(*db, dir.path);
        ASSERT_TRUE(opened) << opened.error().message;
        store = *opened;
    }
    // As if the process died: both connections go and come back from disk.
    void restart() {
        store.reset();
        db.reset();
        auto opened = LibraryDatabase::open(dir.path / "photo_db.sqlite");
        ASSERT_TRUE(opened) << opened.error().message;
        db = std::move(*opened);
        reopen_store();
    }
    void add(int from, int to) {
        std::vector<PhotoRecord> batch;
        for (int i = from; i < to; ++i) batch.push_back(photo(i));
        auto added = facade.add_photos(batch);
        ASSERT_TRUE(added) << added.error().message;
    }
    // Every photo that claims a vector points at its own, and its own only.
    void expect_every_photo_on_its_own_vector() {
        const auto snapshot = store->current_snapshot();
        auto conn = db->lock_connection();
        auto stmt = qm::core::Statement::prepare(*conn, "SELECT path, vec_row, has_embedding FROM photos");
        ASSERT_TRUE(stmt);
        int checked = 0;
        while (*stmt->step()) {
            const std::string path = *stmt->column_text(0);
            const std::int64_t row = *stmt->column_int(1);
            if (row < 0) continue;
            ASSERT_LT(static_cast<std::size_t>(row), snapshot->rows()) << path;
            const int i = std::stoi(path.substr(6));
            const auto values = snapshot->row_values(static_cast<std::uint64_t>(row));
            const auto expected = vec_of(i);
            ASSERT_TRUE(std::equal(values.begin(), values.end(), expected.begin())) << path << " row " << row;
            EXPECT_TRUE(snapshot->is_live(static_cast<std::uint64_t>(row))) << path;
            ++checked;
        }
        EXPECT_GT(checked, 0);
    }

    std::shared_ptr<VecStore> store;
    PhotoLibrary facade{[this] { return db.get(); }, [this] { return store; }};
};

TEST_F(DbTest, FacadeCellsUnset) {
    std::shared_ptr<VecStore> none;
    PhotoLibrary no_store([this] { return db.get(); }, [&] { return none; });
    const std::vector<float> q(kEmbeddingDim, 0.0f);
    EXPECT_EQ(no_store.search(q, 5).error().message, "VecStore 未初始化");
    std::vector<PhotoRecord> batch{photo(1)};
    EXPECT_EQ(no_store.add_photos(batch).error().message, "VecStore 未初始化");
    EXPECT_EQ(no_store.all_vectors().error().message, "VecStore 未初始化");
    // Without vectors a delete still removes the photo rows.
    add_photo(path_of(1));
    ASSERT_TRUE(no_store.delete_photos(std::vector<std::string>{path_of(1)}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos"), "0");

    PhotoLibrary no_db([] { return nullptr; }, [&] { return none; });
    EXPECT_EQ(no_db.delete_photos(std::vector<std::string>{"/x"}).error().message, "relational_db 未初始化");
    EXPECT_EQ(no_db.repair().error().message, "relational_db 未初始化");
    EXPECT_EQ(no_db.load_known_image_ids().error().message, "relational_db 未初始化");
}

TEST_F(PhotoLibraryTest, AddAppendsOnlyUsableEmbeddingsInListOrder) {
    add(0, 10);
    std::vector<PhotoRecord> batch{photo(10), photo(11, false), photo(12), photo(13), photo(14)};
    batch[2].embedding->resize(500);
    (*batch[3].embedding)[7] = std::nanf("");
    ASSERT_TRUE(facade.add_photos(batch));
    EXPECT_EQ(column("SELECT path || '=' || vec_row FROM photos WHERE id > 10 ORDER BY id"),
              (std::vector<std::string>{path_of(10) + "=10", path_of(11) + "=-1", path_of(12) + "=-1",
                                        path_of(13) + "=-1", path_of(14) + "=11"}));
    EXPECT_EQ(store->total_rows(), 12u);
    // Photos whose vector is not stored are written pending: none claims one without a row.
    auto repaired = facade.repair();
    ASSERT_TRUE(repaired);
    EXPECT_EQ(*repaired, 0u);
    EXPECT_EQ(*facade.paths_pending_embedding(), (std::vector<std::string>{path_of(13), path_of(12), path_of(11)}));
}

TEST_F(PhotoLibraryTest, SearchJoinsMetadataAndChecksTheQuery) {
    add(0, 5);
    EXPECT_EQ(facade.search(std::vector<float>(511, 0.0f), 3).error().message, "查询向量维度 511 与存储 512 不匹配");
    EXPECT_TRUE(facade.search(vec_of(2), 0)->empty());

    auto results = facade.search(vec_of(2), 2);
    ASSERT_TRUE(results) << results.error().message;
    ASSERT_EQ(results->size(), 2u);
    EXPECT_EQ((*results)[0].path, path_of(2));
    EXPECT_EQ((*results)[0].meta.photo.camera, "Cam2");
    float self = 0;
    for (float v : vec_of(2)) self += v * v;
    EXPECT_NEAR((*results)[0].distance, 1.0f - self, std::abs(self) * 1e-5f);
    // Every hit carries its own photo's row, in whatever order the database reads the rows.
    auto every = facade.search(vec_of(4), 5);
    ASSERT_TRUE(every) << every.error().message;
    ASSERT_EQ(every->size(), 5u);
    for (const auto& r : *every)
        for (int i = 0; i < 5; ++i)
            if (r.path == path_of(i)) EXPECT_EQ(r.meta.photo.camera, "Cam" + std::to_string(i)) << r.path;

    // A hit whose photo row went away after scoring keeps its path, with empty metadata.
    const auto snapshot = store->current_snapshot();
    const auto hits = snapshot->top_k(vec_of(3), 1);
    exec("DELETE FROM photos WHERE path = '" + path_of(3) + "'");
    auto late = facade.hits_to_results(hits, *snapshot);
    ASSERT_TRUE(late);
    ASSERT_EQ(late->size(), 1u);
    EXPECT_EQ(late->front().path, path_of(3));
    EXPECT_EQ(late->front().meta, PhotoMeta{});
    EXPECT_TRUE(facade.hits_to_results(std::vector<SearchHit>{{999, 1.0f}}, *snapshot)->empty());
}

TEST_F(PhotoLibraryTest, ReembeddingReplacesTheOldRow) {
    add(0, 3);
    add(1, 2);  // photo 1 again
    EXPECT_EQ(store->total_rows(), 4u);
    EXPECT_EQ(scalar("SELECT vec_row FROM photos WHERE path = '" + path_of(1) + "'"), "3");
    auto results = facade.search(vec_of(1), 10);
    ASSERT_TRUE(results);
    EXPECT_EQ(results->size(), 3u);  // no ghost of the old row
    EXPECT_EQ(facade.all_vectors()->size(), 3u);
}

// Vectors of another model: every photo is pending with its row kept and no query scores the
// old vectors; each new vector is written over its photo's row, so vec.f16 never grows, and no
// delete compacts the retired rows away meanwhile. The remaking is remembered across a restart.
TEST_F(PhotoLibraryTest, ANewModelsVectorsAreWrittenOverTheRowsOfTheOldOnes) {
    add(0, 10);
    std::vector<PhotoRecord> plain{photo(20, false)};
    ASSERT_TRUE(facade.add_photos(plain));
    const auto rows_before = store->total_rows();
    const auto size_before = std::filesystem::file_size(dir.path / "vec.f16");
    const std::string row_of_p3 = scalar("SELECT vec_row FROM photos WHERE path = '" + path_of(3) + "'");
    EXPECT_FALSE(facade.remaking_vectors());

    auto marked = facade.remake_vectors("model-b");
    ASSERT_TRUE(marked) << marked.error().message;
    EXPECT_EQ(*marked, 10u) << "the placeholder had no vector to make again";
    EXPECT_EQ(facade.vector_model()->value_or(""), "model-b");
    EXPECT_TRUE(facade.remaking_vectors());
    EXPECT_EQ(facade.paths_pending_embedding()->size(), 11u);
    EXPECT_TRUE(facade.search(vec_of(3), 5)->empty()) << "no query meets the old model's vectors";

    ASSERT_TRUE(facade.delete_photos(std::vector<std::string>{path_of(9)}));
    EXPECT_EQ(store->total_rows(), rows_before) << "the retired rows wait to be written over";

    // The new model's vectors: each photo's own, unlike the old one's.
    std::vector<PhotoRecord> again;
    for (int i = 0; i < 9; ++i) {
        PhotoRecord r = photo(i);
        r.embedding = vec_of(i + 40);
        again.push_back(std::move(r));
    }
    ASSERT_TRUE(facade.add_photos(std::span(again).first(4)));
    ASSERT_TRUE(facade.add_photos(std::span(again).subspan(4)));
    EXPECT_EQ(store->total_rows(), rows_before);
    EXPECT_EQ(std::filesystem::file_size(dir.path / "vec.f16"), size_before);
    EXPECT_EQ(scalar("SELECT vec_row FROM photos WHERE path = '" + path_of(3) + "'"), row_of_p3);
    EXPECT_EQ(*facade.paths_pending_embedding(), std::vector<std::string>{path_of(20)});
    EXPECT_EQ(facade.search(vec_of(43), 1)->at(0).path, path_of(3));

    restart();
    EXPECT_EQ(store->current_snapshot()->vector_for_path(path_of(3)), vec_of(43));
    EXPECT_EQ(store->current_snapshot()->live_rows(), 9u);
    PhotoLibrary reopened{[this] { return db.get(); }, [this] { return store; }};
    EXPECT_TRUE(reopened.remaking_vectors()) << "until the backfill says it is done";
    ASSERT_TRUE(reopened.finish_remaking_vectors());
    EXPECT_FALSE(reopened.remaking_vectors());
    EXPECT_FALSE((PhotoLibrary{[this] { return db.get(); }, [this] { return store; }}.remaking_vectors()));
}

// A photo takes back its retired row only when that row is free for it; else its vector is
// appended, as any new vector is. A kill between the row's new bytes and the photo's claim
// leaves the photo pending, never on the old model's vector.
TEST_F(PhotoLibraryTest, OnlyAFreeRetiredRowIsTakenBackAndOnlyOnceItHoldsTheNewVector) {
    add(0, 3);
    ASSERT_TRUE(facade.remake_vectors("model-b"));
    // Photo 2's stored row is the one photo 0 takes back first.
    exec("UPDATE photos SET vec_row = 0 WHERE path = '" + path_of(2) + "'");
    std::vector<PhotoRecord> batch{photo(0), photo(2)};
    batch[0].embedding = vec_of(40);
    batch[1].embedding = vec_of(42);
    ASSERT_TRUE(facade.add_photos(batch));
    EXPECT_EQ(store->total_rows(), 4u) << "photo 2 could not take photo 0's row";
    EXPECT_EQ(scalar("SELECT vec_row FROM photos WHERE path = '" + path_of(0) + "'"), "0");
    EXPECT_EQ(scalar("SELECT vec_row FROM photos WHERE path = '" + path_of(2) + "'"), "3");
    EXPECT_EQ(store->current_snapshot()->vector_for_path(path_of(0)), vec_of(40));
    EXPECT_EQ(store->current_snapshot()->vector_for_path(path_of(2)), vec_of(42));

    // add_photos' first two steps for photo 1, then the kill.
    std::vector<PhotoRecord> unclaimed{photo(1, false)};
    ASSERT_TRUE(upsert_photos_batch(*db, unclaimed));
    const auto fresh = vec_of(41);
    const std::string p1 = path_of(1);
    const VecReplace written[] = {{1, p1, fresh}};
    ASSERT_TRUE(store->replace(written));
    restart();
    EXPECT_EQ(*facade.paths_pending_embedding(), std::vector<std::string>{path_of(1)});
    EXPECT_FALSE(store->current_snapshot()->vector_for_path(path_of(1)));
    std::vector<PhotoRecord> retry{photo(1)};
    retry[0].embedding = vec_of(41);
    ASSERT_TRUE(facade.add_photos(retry));
    EXPECT_EQ(scalar("SELECT vec_row FROM photos WHERE path = '" + path_of(1) + "'"), "1");
    EXPECT_EQ(store->total_rows(), 4u);
}

TEST_F(PhotoLibraryTest, DeleteCompactsAtAFifthAndKeepsEveryPhotoOnItsVector) {
    add(0, 100);
    std::vector<std::string> first;
    for (int i = 10; i < 29; ++i) first.push_back(path_of(i));
    ASSERT_TRUE(facade.delete_photos(first));
    EXPECT_EQ(store->total_rows(), 100u);
    ASSERT_TRUE(facade.delete_photos(std::vector<std::string>{path_of(29)}));
    EXPECT_EQ(store->total_rows(), 80u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos"), "80");
    EXPECT_EQ(scalar("SELECT vec_row FROM photos WHERE path = '" + path_of(99) + "'"), "79");
    expect_every_photo_on_its_own_vector();
    restart();
    expect_every_photo_on_its_own_vector();
    EXPECT_EQ(std::filesystem::file_size(dir.path / "vec.f16"), 80u * 1024u);
}

TEST_F(PhotoLibraryTest, DeleteOfPhotosWithoutVectorsLeavesTheFile) {
    add(0, 3);
    std::vector<PhotoRecord> plain{photo(7, false)};
    ASSERT_TRUE(facade.add_photos(plain));
    ASSERT_TRUE(facade.delete_photos(std::vector<std::string>{path_of(7), "/never.jpg"}));
    EXPECT_EQ(store->total_rows(), 3u);
    EXPECT_EQ(store->deleted_rows(), 0u);
}

// The light rows of a batch go ahead of its vectors, on the facade's connection and without a
// vector store; a light row written again over an embedded photo leaves its vector alone.
TEST_F(PhotoLibraryTest, LightRowsNeedNoStoreAndKeepAVectorRow) {
    add(0, 1);
    std::vector<PhotoRecord> light{photo(0, false), photo(5, false)};
    light[0].meta.camera = "Relabelled";
    PhotoLibrary no_store{[this] { return db.get(); }, [] { return std::shared_ptr<VecStore>(); }};
    ASSERT_TRUE(no_store.add_light_rows(light));
    EXPECT_EQ(scalar("SELECT camera || '|' || (vec_row >= 0) FROM photos WHERE path='" + path_of(0) + "'"),
              "Relabelled|1");
    EXPECT_EQ(scalar("SELECT has_embedding || '|' || vec_row FROM photos WHERE path='" + path_of(5) + "'"), "0|-1");
    EXPECT_TRUE(no_store.add_light_rows({}));
    PhotoLibrary no_db{[] { return static_cast<LibraryDatabase*>(nullptr); }, [this] { return store; }};
    EXPECT_FALSE(no_db.add_light_rows(light));
}

TEST_F(PhotoLibraryTest, LongPathListsAreChunked) {
    add(0, 40);
    std::vector<std::string> paths;
    for (int i = 0; i < 40000; ++i) paths.push_back("/none/" + std::to_string(i));
    paths.push_back(path_of(5));
    ASSERT_TRUE(facade.delete_photos(paths));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos"), "39");
    EXPECT_EQ(store->deleted_rows(), 1u);
}

TEST_F(PhotoLibraryTest, CompactionSurvivesAKillAtEveryPoint) {
    for (auto point : {CompactionCrashPoint::while_writing_temp, CompactionCrashPoint::after_temp_written,
                       CompactionCrashPoint::after_renumbering, CompactionCrashPoint::after_swap}) {
        SCOPED_TRACE(static_cast<int>(point));
        exec("DELETE FROM photos");
        store.reset();
        std::filesystem::remove(dir.path / "vec.f16");
        reopen_store();
        add(0, 50);
        std::vector<std::string> gone;
        for (int i = 0; i < 50; i += 3) gone.push_back(path_of(i));
        compaction_testing::crash_at(point);
        // The process "dies" inside the compaction: nothing after it runs.
        std::shared_ptr<VecStore> dying = store;
        auto rows = [&] {
            std::vector<std::uint64_t> out;
            for (const auto& p : gone) out.push_back(std::stoull(scalar("SELECT vec_row FROM photos WHERE path = '" + p + "'")));
            return out;
        }();
        dying->mark_rows_deleted(rows);
        EXPECT_FALSE(dying->compact());
        dying.reset();
        restart();
        expect_every_photo_on_its_own_vector();
        auto results = facade.search(vec_of(1), 1);
        ASSERT_TRUE(results);
        EXPECT_EQ(results->front().path, path_of(1));
        // And the library goes on: the interrupted delete can be repeated.
        ASSERT_TRUE(facade.delete_photos(gone));
        expect_every_photo_on_its_own_vector();
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos"), "33");
    }
}

TEST_F(PhotoLibraryTest, VectorsMissingFromAShortFileAreReembedded) {
    add(0, 6);
    store.reset();
    ASSERT_EQ(::truncate((dir.path / "vec.f16").c_str(), 4 * 1024 + 100), 0);  // rows 4, 5 lost, a partial row left
    reopen_store();
    EXPECT_EQ(column("SELECT path FROM photos WHERE has_embedding = 0 AND vec_row = -1 ORDER BY id"),
              (std::vector<std::string>{path_of(4), path_of(5)}));
    auto results = facade.search(vec_of(4), 10);
    ASSERT_TRUE(results);
    EXPECT_EQ(results->size(), 4u);  // the lost rows do not match as zero vectors
    add(4, 6);
    expect_every_photo_on_its_own_vector();
}

// A kill after add_photos wrote its photo rows but before their vectors or row numbers: the new
// photos claimed a vector they had not, were not pending, and nothing embedded them again. At
// the next start they are pending; a re-embedded photo keeps the vector it had.
TEST_F(PhotoLibraryTest, AKillBetweenThePhotoRowsAndTheirVectorsLeavesThemPendingAtTheNextStart) {
    add(0, 3);
    const std::vector<PhotoRecord> batch{photo(1), photo(3), photo(4)};  // 1 re-embedded, 3 and 4 new
    ASSERT_TRUE(upsert_photos_batch(*db, batch));                       // add_photos' first step, then the kill
    restart();
    auto pending = facade.paths_pending_embedding();
    ASSERT_TRUE(pending) << pending.error().message;
    std::sort(pending->begin(), pending->end());
    EXPECT_EQ(*pending, (std::vector<std::string>{path_of(3), path_of(4)}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos WHERE has_embedding = 1 AND vec_row < 0"), "0");
    expect_every_photo_on_its_own_vector();
    add(3, 5);
    EXPECT_TRUE(facade.paths_pending_embedding()->empty());
    expect_every_photo_on_its_own_vector();
}

// A batch whose vectors or row numbers did not land: its new photos went on claiming a vector
// they had not, neither pending nor searchable until a restart. Now the error still reaches the
// caller, they are pending at once, and a re-embedded photo keeps its old vector, in the database
// and in the snapshot alike (its appended row would otherwise outlive a delete of the photo).
TEST_F(PhotoLibraryTest, AFailedVectorWriteLeavesTheBatchPendingAndEveryOldVectorInPlace) {
    struct Case { const char* why; bool disk_full; const char* message_start; };
    const Case cases[] = {
        {"the vector file cannot grow", true, "追加向量到 "},
        {"the row numbers are refused", false, "写入向量行号失败"},
    };
    // 200 KiB of vectors: a limit at the file's size still lets the database's few pages through.
    add(0, 200);
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.why);
        const int reembedded = static_cast<int>(n);
        const int fresh = 200 + 2 * static_cast<int>(n);
        const std::vector<PhotoRecord> batch{photo(reembedded), photo(fresh), photo(fresh + 1)};
        const std::string row_query = "SELECT vec_row FROM photos WHERE path = '" + path_of(reembedded) + "'";
        const std::string old_row = scalar(row_query);
        qm::Result<void> added;
        if (c.disk_full) {
            exec("PRAGMA wal_checkpoint(TRUNCATE)");
            FileSizeLimit limit(std::filesystem::file_size(store->path()));
            ASSERT_TRUE(limit.active());
            added = facade.add_photos(batch);
        } else {
            exec("CREATE TEMP TRIGGER no_row_numbers BEFORE UPDATE OF vec_row ON photos "
                 "BEGIN SELECT RAISE(ABORT, 'no row numbers'); END");
            added = facade.add_photos(batch);
            exec("DROP TRIGGER no_row_numbers");
        }
        ASSERT_FALSE(added);
        EXPECT_TRUE(added.error().message.starts_with(c.message_start)) << added.error().message;
        auto pending = facade.paths_pending_embedding();
        ASSERT_TRUE(pending) << pending.error().message;
        std::sort(pending->begin(), pending->end());
        EXPECT_EQ(*pending, (std::vector<std::string>{path_of(fresh), path_of(fresh + 1)}));
        EXPECT_EQ(scalar(row_query), old_row);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos WHERE has_embedding = 1 AND vec_row < 0"), "0");
        EXPECT_EQ(std::to_string(store->current_snapshot()->live_rows()),
                  scalar("SELECT COUNT(*) FROM photos WHERE has_embedding = 1"));
        expect_every_photo_on_its_own_vector();
        add(fresh, fresh + 2);  // the backfill's next attempt
        EXPECT_TRUE(facade.paths_pending_embedding()->empty());
        expect_every_photo_on_its_own_vector();
    }
    restart();
    EXPECT_TRUE(facade.paths_pending_embedding()->empty());
    expect_every_photo_on_its_own_vector();
}

// A full disk at any step of a batch's write: the vector append, its sync, the row update, the
// commit. The rows once claimed their vectors before the vectors were stored, and the undo of the
// claim needed a write that the full disk refused too: photos said they had a vector that no row
// held, and no run would embed them again. Now nothing claims a vector that is not on the disk,
// the batch's photos are pending (or absent), and the next attempt stores them.
TEST_F(PhotoLibraryTest, ABatchWriteThatMeetsAFullDiskAtAnyStepClaimsNoVectorItDoesNotHold) {
    using qm::db::vec_file_testing::FailStep;
    enum class Step { append, sync, row_update, commit };
    const Step steps[] = {Step::append, Step::sync, Step::row_update, Step::commit};
    add(0, 2);
    int next = 2;
    for (const Step step : steps) {
        SCOPED_TRACE(static_cast<int>(step));
        const std::vector<PhotoRecord> batch{photo(0), photo(next), photo(next + 1)};  // 0 re-embedded
        const std::string old_row = scalar("SELECT vec_row FROM photos WHERE path = '" + path_of(0) + "'");
        // The full disk refuses the row numbers and any undo of a claim (a photo set pending).
        const char* refuse_updates = "CREATE TEMP TRIGGER full_disk BEFORE UPDATE ON photos "
                                     "WHEN NEW.has_embedding = 0 OR NEW.vec_row <> OLD.vec_row "
                                     "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END";
        qm::Result<void> added;
        switch (step) {
            case Step::append:
            case Step::sync:
                exec(refuse_updates);
                qm::db::vec_file_testing::fail_at(step == Step::append ? FailStep::write : FailStep::sync);
                added = facade.add_photos(batch);
                qm::db::vec_file_testing::fail_at(FailStep::none);
                break;
            case Step::row_update:
                exec(refuse_updates);
                added = facade.add_photos(batch);
                break;
            case Step::commit: {
                // The vectors land exactly; the database's log cannot grow by a page.
                exec("PRAGMA wal_checkpoint(TRUNCATE)");
                FileSizeLimit limit(std::filesystem::file_size(store->path()) + 2 * kEmbeddingDim * 2);
                ASSERT_TRUE(limit.active());
                added = facade.add_photos(std::span(batch).subspan(1));
                break;
            }
        }
        if (step != Step::commit) exec("DROP TRIGGER full_disk");
        ASSERT_FALSE(added);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos WHERE has_embedding = 1 AND vec_row < 0"), "0");
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos WHERE path IN ('" + path_of(next) + "', '" + path_of(next + 1) +
                         "') AND has_embedding = 1"),
                  "0");
        EXPECT_EQ(scalar("SELECT vec_row FROM photos WHERE path = '" + path_of(0) + "'"), old_row);
        EXPECT_EQ(std::to_string(store->current_snapshot()->live_rows()),
                  scalar("SELECT COUNT(*) FROM photos WHERE has_embedding = 1"));
        expect_every_photo_on_its_own_vector();
        restart();
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos WHERE has_embedding = 1 AND vec_row < 0"), "0");
        expect_every_photo_on_its_own_vector();
        add(next, next + 2);  // the next run
        expect_every_photo_on_its_own_vector();
        next += 2;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos WHERE has_embedding = 1"), std::to_string(next));
}

TEST_F(PhotoLibraryTest, DedupAndCountsThroughTheFacade) {
    add(0, 3);
    EXPECT_EQ(*facade.dedup_image_records(), 0u);
    EXPECT_EQ(facade.load_known_image_ids()->size(), 3u);
    EXPECT_EQ(dir_counts(*facade.count_photos_under_dirs(std::vector<std::string>{"/lib", "/other"})),
              (std::vector<std::string>{"/lib=3", "/other=0"}));
}

// An old library stored a photo twice; the store opened on it lets the later row's vector speak
// for the path. After dedup_image_records the kept row is the photo, right away and after a restart.
TEST_F(PhotoLibraryTest, DedupLeavesTheKeptRowReachableByItsPath) {
    const std::string p1 = path_of(1);
    struct Case {
        const char* why;
        const char* duplicate;  // SQL that turns photo 3's row into a second, later row of photo 1
        std::optional<int> vector_of_p1;
        std::size_t live_after;
        std::uint64_t indexed_before;  // the row the opened store named for photo 1
    };
    const Case cases[] = {
        {"each row its own vector: the kept row's vector answers",
         "UPDATE photos SET path = '/lib/p1.jpg' WHERE path = '/lib/p3.jpg'", 1, 3, 3},
        {"the kept row has no vector: the photo has none and waits for the backfill",
         "UPDATE photos SET path = '/lib/p1.jpg' WHERE path = '/lib/p3.jpg';"
         "UPDATE photos SET has_embedding = 0, vec_row = -1 WHERE image_id = 'img1'",
         std::nullopt, 2, 3},
        {"both rows share one vector: it stays",
         "UPDATE photos SET path = '/lib/p1.jpg', vec_row = 1 WHERE path = '/lib/p3.jpg'", 1, 3, 1},
    };
    // A fresh library each time: the duplicates need the table without its unique path.
    const std::string photos_table = scalar("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'photos'");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        store.reset();
        exec("DROP TABLE photos; " + photos_table);
        std::filesystem::remove(dir.path / "vec.f16");
        reopen_store();
        add(0, 4);
        // Copied back rather than renamed: a rename checks the colour rows' triggers, which name photos.
        exec("CREATE TABLE photos_old AS SELECT * FROM photos; DROP TABLE photos; CREATE TABLE photos AS SELECT * FROM "
             "photos_old; DROP TABLE photos_old");
        exec(c.duplicate);
        reopen_store();
        const auto before = store->current_snapshot();

        auto removed = facade.dedup_image_records();
        ASSERT_TRUE(removed) << removed.error().message;
        EXPECT_EQ(*removed, 1u);
        for (int restarted = 0; restarted < 2; ++restarted) {
            SCOPED_TRACE(restarted ? "after a restart" : "right after the dedup");
            const auto snapshot = store->current_snapshot();
            EXPECT_EQ(snapshot->live_rows(), c.live_after);
            const auto own = snapshot->vector_for_path(p1);
            ASSERT_EQ(own.has_value(), c.vector_of_p1.has_value());
            const std::vector<std::string> one{p1};
            EXPECT_EQ(snapshot->rows_for_candidate_paths(one).size(), c.vector_of_p1 ? 1u : 0u);
            if (c.vector_of_p1) {
                const auto want = vec_of(*c.vector_of_p1);
                EXPECT_TRUE(std::equal(own->begin(), own->end(), want.begin()));
                auto best = facade.search(want, 1);
                ASSERT_TRUE(best && best->size() == 1u);
                EXPECT_EQ(best->front().path, p1);
            }
            auto all = facade.search(vec_of(3), 10);
            ASSERT_TRUE(all);
            EXPECT_EQ(all->size(), c.live_after) << "every live row resolves to a photo";
            const bool p1_matches = std::any_of(all->begin(), all->end(), [&](const auto& hit) { return hit.path == p1; });
            EXPECT_EQ(p1_matches, c.vector_of_p1.has_value()) << "photo 1 matches only with a vector of its own";
            if (restarted == 0) restart();
        }
        // A reader that took the snapshot before the dedup keeps what it saw.
        EXPECT_EQ(before->path_index().find(p1), c.indexed_before);
    }
}

// Writers add and delete while readers search: every result names a photo whose vector it is,
// and at the end every photo points at its own vector.
TEST_F(PhotoLibraryTest, StressAddDeleteAndSearch) {
    add(0, 200);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&, r] {
            int q = r;
            while (!stop.load()) {
                auto results = facade.search(vec_of(q % 400), 3);
                if (!results) {
                    ++bad;
                    continue;
                }
                q += 7;
            }
        });
    }
    std::thread adder([&] {
        for (int round = 0; round < 20; ++round) {
            std::vector<PhotoRecord> batch;
            for (int i = 200 + round * 10; i < 210 + round * 10; ++i) batch.push_back(photo(i));
            if (!facade.add_photos(batch)) ++bad;
        }
    });
    std::thread deleter([&] {
        for (int round = 0; round < 20; ++round) {
            std::vector<std::string> gone;
            for (int i = round * 10; i < round * 10 + 9; ++i) gone.push_back(path_of(i));
            if (!facade.delete_photos(gone)) ++bad;
        }
    });
    adder.join();
    deleter.join();
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    expect_every_photo_on_its_own_vector();
    restart();
    expect_every_photo_on_its_own_vector();
}

TEST_F(PhotoLibraryTest, ClearAllEmptiesRowsAndTheVectorFile) {
    add(0, 5);
    auto cleared = facade.clear_all();
    ASSERT_TRUE(cleared) << cleared.error().message;
    EXPECT_EQ(*cleared, 5u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos"), "0");
    EXPECT_EQ(store->current_snapshot()->live_rows(), 0u);
    EXPECT_EQ(std::filesystem::file_size(dir.path / "vec.f16"), 0u);
    restart();
    EXPECT_EQ(store->current_snapshot()->live_rows(), 0u);
    add(10, 12);  // the library fills again after a clear
    expect_every_photo_on_its_own_vector();
    ASSERT_TRUE(facade.remake_vectors("model-b"));
    EXPECT_EQ(*facade.clear_all(), 2u);
    EXPECT_FALSE(facade.remaking_vectors()) << "nothing is left to make again";
    EXPECT_EQ(*facade.clear_all(), 0u) << "an empty library clears to 0";

    // Killed after the rows went, before the vectors: the next open finds them unowned.
    add(20, 23);
    ASSERT_TRUE(clear_photos(*db));
    restart();
    EXPECT_EQ(store->current_snapshot()->live_rows(), 0u);
    add(30, 31);
    expect_every_photo_on_its_own_vector();
    PhotoLibrary no_db([] { return static_cast<LibraryDatabase*>(nullptr); }, [this] { return store; });
    EXPECT_FALSE(no_db.clear_all());
}

TEST_F(PhotoLibraryTest, DeleteByDirPrefixTakesWholeFoldersByTheirCase) {
    std::vector<PhotoRecord> batch;
    const char* paths[] = {"/lib/Photos/a.jpg", "/lib/Photos/trip/b.jpg", "/lib/photos/c.jpg", "/lib/Photos2/d.jpg"};
    int i = 0;
    for (const char* p : paths) {
        auto r = photo(i++);
        r.file.path = p;
        r.file.image_id = p;
        batch.push_back(r);
    }
    ASSERT_TRUE(facade.add_photos(batch));
    struct Case { const char* dir; std::size_t removed; const char* why; };
    const Case cases[] = {
        {"/lib/Photos2/", 1, "a trailing slash is the same folder; only its own photo"},
        {"/lib/Photos", 2, "the folder and its sub-folder, not /lib/photos, not /lib/Photos2"},
        {"/lib/Photos", 0, "nothing left"},
        {"/lib/photos", 1, "the other case is another folder"},
    };
    for (const auto& c : cases) {
        auto removed = facade.delete_by_dir_prefix(c.dir);
        ASSERT_TRUE(removed) << c.why;
        EXPECT_EQ(removed->size(), c.removed) << c.why;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos"), "0");
    EXPECT_EQ(store->current_snapshot()->live_rows(), 0u);
}

// A folder removal killed at any step: the removed folder's photos are gone at the next start
// and every other photo is on its own vector. A kill after the compaction's renumbering used to
// leave the removed photos listed with no vector, embedded again by the backfill.
TEST_F(PhotoLibraryTest, AFolderRemovalKilledAtAnyStepIsWholeAtTheNextStart) {
    enum class Stop { noted, vectors_dead, in_compaction, compacted, done };
    struct Case { Stop stop; CompactionCrashPoint point; const char* why; };
    const Case cases[] = {
        {Stop::noted, CompactionCrashPoint::none, "killed once the photos are noted"},
        {Stop::vectors_dead, CompactionCrashPoint::none, "killed with their vectors dead in memory"},
        {Stop::in_compaction, CompactionCrashPoint::while_writing_temp, "killed writing the compacted file"},
        {Stop::in_compaction, CompactionCrashPoint::after_temp_written, "killed before the renumbering"},
        {Stop::in_compaction, CompactionCrashPoint::after_renumbering, "killed between renumbering and swap"},
        {Stop::in_compaction, CompactionCrashPoint::after_swap, "killed before the flag is cleared"},
        {Stop::compacted, CompactionCrashPoint::none, "killed before the photo rows go"},
        {Stop::done, CompactionCrashPoint::none, "not killed"},
    };
    auto record = [](const std::string& folder, int i) {
        PhotoRecord r = photo(i);
        r.file.path = folder + "/p" + std::to_string(i) + ".jpg";
        r.file.image_id = r.file.path;
        return r;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        exec("DELETE FROM photos; DELETE FROM photo_removals;");
        store.reset();
        std::filesystem::remove(dir.path / "vec.f16");
        reopen_store();
        std::vector<PhotoRecord> batch;
        std::vector<std::string> removed;
        for (int i = 0; i < 30; ++i) {
            batch.push_back(record(i % 2 ? "/lib/A" : "/lib/B", i));
            if (i % 2) removed.push_back(batch.back().file.path);
        }
        ASSERT_TRUE(facade.add_photos(batch));
        if (c.stop == Stop::done) {
            ASSERT_TRUE(facade.delete_by_dir_prefix("/lib/A"));
        } else {
            // The removal's steps as delete_by_dir_prefix runs them, up to the kill.
            ASSERT_TRUE(note_photo_removals(*db, removed));
            std::vector<std::uint64_t> rows;
            for (const auto& p : removed)
                rows.push_back(std::stoull(scalar("SELECT vec_row FROM photos WHERE path = '" + p + "'")));
            if (c.stop >= Stop::vectors_dead) store->mark_rows_deleted(rows);
            compaction_testing::crash_at(c.point);
            if (c.stop == Stop::in_compaction) EXPECT_FALSE(store->compact());
            if (c.stop == Stop::compacted) ASSERT_TRUE(store->compact());
        }
        restart();
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos WHERE path LIKE '/lib/A/%'"), "0");
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos WHERE path LIKE '/lib/B/%' AND has_embedding = 1"), "15");
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM photo_removals"), "0");
        const auto snapshot = store->current_snapshot();
        EXPECT_EQ(snapshot->live_rows(), 15u);
        for (int i = 0; i < 30; i += 2) {
            const std::string path = "/lib/B/p" + std::to_string(i) + ".jpg";
            const auto row = std::stoull(scalar("SELECT vec_row FROM photos WHERE path = '" + path + "'"));
            ASSERT_LT(row, snapshot->rows()) << path;
            const auto values = snapshot->row_values(row);
            const auto expected = vec_of(i);
            EXPECT_TRUE(std::equal(values.begin(), values.end(), expected.begin())) << path;
            EXPECT_TRUE(snapshot->is_live(row)) << path;
        }
        auto pending = facade.paths_pending_embedding();
        ASSERT_TRUE(pending);
        EXPECT_TRUE(pending->empty());
    }
}

// A removal whose photo rows could not go leaves them in the library after a restart too: the
// note of the failed removal is withdrawn.
TEST_F(PhotoLibraryTest, AFailedRemovalKeepsItsPhotosAcrossARestart) {
    add(0, 4);
    // A trigger stands for the write that fails (a full disk, a read-only file).
    exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON photos BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const std::vector<std::string> gone{path_of(1), path_of(2)};
    EXPECT_FALSE(facade.delete_photos(gone));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photo_removals"), "0");
    exec("DROP TRIGGER refuse_delete");
    restart();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos"), "4");
    expect_every_photo_on_its_own_vector();
}
