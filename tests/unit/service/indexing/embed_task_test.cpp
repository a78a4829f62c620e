#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "db/sql/library_database.hpp"
#include "core/sqlite/sql_statement.hpp"
#include "db/photo_library.hpp"
#include "db/vec/vec_file.hpp"
#include "common/indexing_fixture.hpp"
#include "common/open_watch.hpp"
#include "media/thumbnails/blurhash_cache.hpp"
#include "core/sqlite/task_queue.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "media/thumbnails/thumbnail_chunks.hpp"
#include "media/thumbnails/thumbnail_task.hpp"
#include "service/indexing/automatic/auto_indexer.hpp"
#include "service/indexing/batch_hooks.hpp"
#include "service/indexing/blur_scores.hpp"
#include "service/indexing/embed_backfill.hpp"
#include "service/indexing/embed_task.hpp"
#include "core/photo_key.hpp"
#include "bridge/watch_catalogue.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm;
using namespace qm::service;

// Unit vectors that differ per image content (the mean of the first bytes picks the axis).
Result<std::vector<std::vector<float>>> fake_embedder(std::span<const std::vector<std::uint8_t>> images) {
    std::vector<std::vector<float>> out;
    for (const auto& img : images) {
        std::vector<float> v(512, 0.0f);
        v[img.empty() ? 0 : img[img.size() / 2] % 512] = 1.0f;
        out.push_back(std::move(v));
    }
    return out;
}

std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class EmbedTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::LibraryDatabase::open(dir.path / "photo_db.sqlite");
        ASSERT_TRUE(opened) << opened.error().message;
        rdb = std::move(*opened);
        auto s = db::open_vector_store(*rdb, dir.path);
        ASSERT_TRUE(s) << s.error().message;
        store = *s;
        vdb = std::make_unique<db::PhotoLibrary>([this] { return rdb.get(); }, [this] { return store; });
        for (int i = 0; i < 5; ++i) it::write_photo(photos / ("p" + std::to_string(i) + ".jpg"), 1024, 768, {}, i + 1);
        it::write_file(photos / "broken.jpg", std::string(60'000, 'z'));
        it::write_sized(photos / "tiny.jpg", 1000);  // under the minimum: never collected
        options.folders = {photos.string()};
        options.checkpoint = dir.path / "embed_checkpoint";
        options.embedder.batch = fake_embedder;
        options.pipeline.batch_size = [] { return std::size_t{2}; };
    }

    Result<std::uint64_t> run(const CancelToken& token = std::make_shared<std::atomic<bool>>(false),
                              std::function<void(const EmbedProgress&)> extra = {}) {
        seen.clear();
        return run_embed_task(*vdb, options, [&](const EmbedProgress& p) {
            seen.push_back(p);
            if (extra) extra(p);
        }, token);
    }

    it::TempDir dir;
    fs::path photos = dir.path / "photos";
    std::unique_ptr<db::LibraryDatabase> rdb;
    std::shared_ptr<db::VecStore> store;
    std::unique_ptr<db::PhotoLibrary> vdb;
    EmbedTaskOptions options;
    std::vector<EmbedProgress> seen;
};

TEST_F(EmbedTaskTest, IndexesEveryPhotoOnceAndASecondRunFindsNothingNew) {
    auto added = run();
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(*added, 5u);
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(seen.back().is_running);
    EXPECT_EQ(seen.back().status, "索引完成 (扫描 6 张, 新增 5 张, 失败 1 张)");
    EXPECT_EQ(seen.back().error, "1 张图片处理失败");
    EXPECT_EQ(seen.back().db_count, 5u);
    EXPECT_FALSE(fs::exists(options.checkpoint));
    EXPECT_EQ(vdb->load_known_image_ids()->size(), 5u);
    EXPECT_TRUE(vdb->paths_pending_embedding()->empty());

    auto again = run();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    // The broken file is tried again: it never got a row.
    EXPECT_EQ(seen.back().status, "索引完成 (扫描 6 张, 新增 0 张, 失败 1 张)");
}

// A scan without the thumbnail road reads each photo through one open, and appends to its
// checkpoint through one open file whatever the number of batches (three here).
TEST_F(EmbedTaskTest, AScanOpensEachPhotoOnceAndItsCheckpointFileOnceForItsAppends) {
    qm_test::OpenWatch photo_opens(photos), data_opens(dir.path);
    ASSERT_TRUE(photo_opens.ok() && data_opens.ok());
    auto added = run();
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(*added, 5u);
    const auto opened = photo_opens.take();
    for (const char* name : {"p0.jpg", "p1.jpg", "p2.jpg", "p3.jpg", "p4.jpg", "broken.jpg"})
        EXPECT_EQ(opened.contains(name) ? opened.at(name) : 0, 1) << name;
    EXPECT_FALSE(opened.contains("tiny.jpg")) << "too small to be a photo: never read";
    EXPECT_EQ(data_opens.opens_of("embed_checkpoint"), 2) << "its header, then the run's appends";
}

TEST_F(EmbedTaskTest, APhotoFoundThroughNestedSourceFoldersIsIndexedOnce) {
    it::write_photo(photos / "sub" / "n.jpg", 1024, 768, {}, 9);
    options.folders = {photos.string(), (photos / "sub").string()};
    auto added = run();
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(*added, 6u);
    EXPECT_EQ(seen.back().status, "索引完成 (扫描 8 张, 新增 6 张, 失败 1 张)") << "sub/n.jpg is found twice";
    EXPECT_EQ(seen.back().db_count, 6u);
    EXPECT_EQ(vdb->load_known_image_ids()->size(), 6u);
    EXPECT_EQ(store->current_snapshot()->live_rows(), 6u) << "one vector for the one row";
}

TEST_F(EmbedTaskTest, StopEndsTheRunAndTheNextRunResumesFromTheCheckpoint) {
    auto token = std::make_shared<std::atomic<bool>>(false);
    auto added = run(token, [&](const EmbedProgress& p) {
        if (p.status.starts_with("已识别")) {
            EXPECT_TRUE(request_embed_stop());
        }
    });
    ASSERT_TRUE(added);
    // Paths go in path order: the first batch is broken.jpg (fails to decode) and p0.jpg.
    EXPECT_EQ(*added, 1u);
    EXPECT_EQ(seen.back().status, "索引已停止（已索引 1 张）");
    const auto lines = lines_of(options.checkpoint);
    ASSERT_EQ(lines.size(), 3u);  // header + the first batch, its failed photo included
    EXPECT_EQ(lines[0], checkpoint_header(options.folders));
    EXPECT_FALSE(request_embed_stop()) << "no run is in progress any more";

    auto rest = run();  // a fresh token: the earlier stop does not leak into this run
    ASSERT_TRUE(rest) << rest.error().message;
    EXPECT_EQ(*rest, 4u);
    EXPECT_EQ(vdb->load_known_image_ids()->size(), 5u);
}

TEST_F(EmbedTaskTest, PlaceholdersWithoutModelAndFailedWritesStayOutOfTheCheckpoint) {
    options.embedder = {};
    auto added = run();
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, 5u);
    EXPECT_EQ(vdb->paths_pending_embedding()->size(), 5u);

    db::PhotoLibrary no_store([this] { return rdb.get(); }, [] { return std::shared_ptr<db::VecStore>(); });
    it::write_photo(photos / "new.jpg", 1024, 768, {}, 99);
    options.embedder.batch = fake_embedder;
    auto token = std::make_shared<std::atomic<bool>>(false);
    // Stop after the first (failed) batch so the checkpoint stays to be looked at.
    auto r = run_embed_task(no_store, options, [&](const EmbedProgress& p) {
        if (p.status.starts_with("已识别")) token->store(true);
    }, token);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);
    const auto lines = lines_of(options.checkpoint);
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].find("new.jpg"), std::string::npos) << lines[i];
}

// A full disk holds the run at the batch it could not write, saying so in the progress for as
// long as it lasts (not only in a log on that same disk); once there is room the batch is written
// and the run goes on by itself, and it ends as complete only with every photo written.
TEST_F(EmbedTaskTest, AFullDiskHoldsTheRunUntilThereIsRoomAndLosesNoPhoto) {
    std::vector<EmbedProgress> said;
    db::vec_file_testing::fail_at(db::vec_file_testing::FailStep::write, ENOSPC);
    auto added = run_embed_task(*vdb, options, [&](const EmbedProgress& p) {
        said.push_back(p);
        // Room again once the window has been told.
        if (p.error && p.is_running) db::vec_file_testing::fail_at(db::vec_file_testing::FailStep::none);
    }, std::make_shared<std::atomic<bool>>(false));
    db::vec_file_testing::fail_at(db::vec_file_testing::FailStep::none);
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(*added, 5u) << "the held batch was written once there was room";
    EXPECT_EQ(vdb->load_known_image_ids()->size(), 5u);
    EXPECT_TRUE(vdb->paths_pending_embedding()->empty());
    std::vector<std::optional<std::string>> running_errors;
    for (const auto& p : said)
        if (p.is_running && p.phase == "recognize" && p.status.starts_with("已识别")) running_errors.push_back(p.error);
    ASSERT_EQ(running_errors.size(), 4u) << "the held batch said so once, then the three batches";
    ASSERT_TRUE(running_errors[0]);
    EXPECT_TRUE(running_errors[0]->starts_with("磁盘空间不足，有空间后自动继续: 追加向量到 ")) << *running_errors[0];
    EXPECT_NE(running_errors[0]->find("No space left on device"), std::string::npos) << "the system's own text";
    for (std::size_t i = 1; i < running_errors.size(); ++i) EXPECT_FALSE(running_errors[i]) << "written again: cleared";
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back().status, "索引完成 (扫描 6 张, 新增 5 张, 失败 1 张)");
}

// A write that fails otherwise is said in the progress until a batch is written again; the run
// goes on, but it ends unfinished, naming the photos it could not write.
TEST_F(EmbedTaskTest, AFailedWriteIsSaidInTheProgressAndTheRunEndsUnfinished) {
    std::atomic<bool> broken{false};
    db::PhotoLibrary failing([this, &broken] { return broken ? nullptr : rdb.get(); }, [this] { return store; });
    std::vector<EmbedProgress> said;
    auto added = run_embed_task(failing, options, [&](const EmbedProgress& p) {
        said.push_back(p);
        if (p.status.starts_with("发现")) broken = true;  // the database goes away as recognition begins
        if (p.error && p.is_running) broken = false;       // and is back once the UI has said so
    }, std::make_shared<std::atomic<bool>>(false));
    ASSERT_FALSE(added) << "the first batch (broken.jpg, p0.jpg) was not written";
    EXPECT_EQ(added.error().message, "1 张照片未能写入: relational_db 未初始化");
    EXPECT_EQ(vdb->load_known_image_ids()->size(), 4u) << "the rest were";
    std::vector<std::optional<std::string>> running_errors;
    for (const auto& p : said)
        if (p.is_running && p.phase == "recognize" && p.status.starts_with("已识别")) running_errors.push_back(p.error);
    ASSERT_EQ(running_errors.size(), 3u);
    ASSERT_TRUE(running_errors[0]) << "the failed write is said while the run goes on";
    EXPECT_EQ(*running_errors[0], "relational_db 未初始化") << "the write's own text";
    EXPECT_FALSE(running_errors[1]) << "a batch written again clears it";
    EXPECT_FALSE(running_errors[2]);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back().status, "索引未完成 (扫描 6 张, 新增 4 张, 未写入 1 张)");
    EXPECT_EQ(said.back().error, "1 张照片未能写入: relational_db 未初始化");
    EXPECT_FALSE(said.back().is_running);
}

TEST(EmbedCheckpoint, HeaderMustMatchTheFolderList) {
    it::TempDir dir;
    const auto cp = dir.path / "embed_checkpoint";
    const std::vector<std::string> folders{"/a", "/b"};
    it::write_file(cp, checkpoint_header(folders) + "\n/a/x.jpg\r\n/b/y.jpg\n");
    EXPECT_EQ(load_embed_checkpoint(cp, folders), (std::unordered_set<std::string>{"/a/x.jpg", "/b/y.jpg"}));
    EXPECT_TRUE(load_embed_checkpoint(cp, {"/a"}).empty());
    EXPECT_FALSE(fs::exists(cp)) << "a checkpoint of another folder list is removed";
    it::write_file(cp, "no header\n/a/x.jpg\n");
    EXPECT_TRUE(load_embed_checkpoint(cp, folders).empty());
    EXPECT_TRUE(fs::exists(cp));
    EXPECT_EQ(embed_checkpoint_path().filename(), "embed_checkpoint");
}

TEST(EmbedRecord, DegenerateVectorsBecomePlaceholders) {
    media::DecodedPhoto d;
    d.file.image_id = "abc";
    d.file.path = "/p.jpg";
    std::vector<float> good(512, 0.0f);
    good[3] = 1.0f;
    std::vector<float> tiny(512, 0.001f);
    std::vector<float> nan = good;
    nan[7] = std::nanf("");
    std::vector<float> short_v(100, 1.0f);
    EXPECT_TRUE(photo_record(d, &good).has_embedding);
    for (const auto* v : {&tiny, &nan, &short_v}) {
        const auto r = photo_record(d, v);
        EXPECT_FALSE(r.has_embedding);
        ASSERT_TRUE(r.embedding);
        EXPECT_EQ(*r.embedding, std::vector<float>(512, 0.0f));
    }
}

TEST_F(EmbedTaskTest, EachBatchGetsThumbnailsFirstLightRowsBeforeItsVectorsAndRunsOnTheIndexingThread) {
    std::mutex m;
    std::vector<std::vector<std::string>> thumbnail_batches;
    std::vector<std::size_t> light_batches;
    std::vector<std::uint64_t> counts;
    std::string embed_thread;
    std::vector<std::string> prepare_threads;
    options.embedder.prepare = [&] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        prepare_threads.push_back(name);
    };
    options.pipeline.thumbnails = [&](std::vector<std::string> paths, const std::function<bool()>&) -> Result<std::uint64_t> {
        std::lock_guard lock(m);
        thumbnail_batches.push_back(paths);
        return fail("no queue here");  // the batch goes on with the photos themselves
    };
    options.light_rows = [&](std::span<const db::PhotoRecord> rows) {
        for (const auto& r : rows) EXPECT_FALSE(r.has_embedding || r.embedding) << r.file.path;
        light_batches.push_back(rows.size());
    };
    options.embedder.batch = [&](std::span<const std::vector<std::uint8_t>> images) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        embed_thread = name;
        return fake_embedder(images);
    };
    options.pipeline.batch_thread = true;
    options.on_db_count = [&](std::uint64_t c) { counts.push_back(c); };
    EmbedRunStats stats;
    options.pipeline.stats = &stats;
    auto added = run();
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(*added, 5u);
    const auto p = [&](const char* name) { return (photos / name).string(); };
    // Path order, two a batch (later batches are prepared side by side, in any order).
    std::sort(thumbnail_batches.begin(), thumbnail_batches.end());
    EXPECT_EQ(thumbnail_batches, (std::vector<std::vector<std::string>>{
                                     {p("broken.jpg"), p("p0.jpg")}, {p("p1.jpg"), p("p2.jpg")}, {p("p3.jpg"), p("p4.jpg")}}));
    EXPECT_EQ(light_batches, (std::vector<std::size_t>{1, 2, 2}));  // decoded photos only
    EXPECT_EQ(embed_thread, "embed-batch");
    // The model is brought up before each batch on the task's own thread, never the reniced one.
    ASSERT_EQ(prepare_threads.size(), 3u);
    for (const auto& t : prepare_threads) EXPECT_NE(t, "embed-batch");
    EXPECT_EQ(stats.batches, 3u);
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), 5u);
}

// A batch job that dies ends the run with the join failure; the checkpoint stays for the next run.
TEST_F(EmbedTaskTest, ABatchJobThatThrowsEndsTheRunWithTheJoinFailure) {
    options.pipeline.batch_thread = true;
    options.embedder.batch = [](std::span<const std::vector<std::uint8_t>>) -> Result<std::vector<Vector>> {
        throw std::runtime_error("engine crashed");
    };
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "等待批处理任务失败: engine crashed");
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().is_running) << "no closing value after a join failure";
    EXPECT_EQ(lines_of(options.checkpoint), std::vector<std::string>{checkpoint_header(options.folders)});
}

// The queue has several workers: the thumbnails of the batches after the current one are asked
// for together, so they are made side by side instead of one chunk at a time.
TEST_F(EmbedTaskTest, ThumbnailsOfTheNextBatchesAreMadeSideBySide) {
    std::mutex m;
    std::condition_variable cv;
    int inside = 0, most = 0;
    options.pipeline.thumbnails = [&](std::vector<std::string>, const std::function<bool()>&) -> Result<std::uint64_t> {
        std::unique_lock lock(m);
        most = std::max(most, ++inside);
        cv.notify_all();
        // Hold this batch's thumbnails until another batch asks too (or give up after a while).
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return most >= 3; });
        --inside;
        return 0;
    };
    auto added = run();
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(*added, 5u);
    EXPECT_EQ(most, 3) << "three batches, all prepared at once";
}

TEST(EmbedBatchJob, BatchFailureFallsBackToOnePhotoAtATimeAndBadVectorsBecomePlaceholders) {
    const auto decoded = [](int n) {
        DecodedStage stage;
        for (int i = 0; i < n; ++i) {
            media::DecodedPhoto d;
            d.file.path = "/p" + std::to_string(i) + ".jpg";
            d.file.image_id = qm::core::photo_key(d.file.path);
            d.pixels.assign(media::kEmbedPixelBytes, static_cast<std::uint8_t>(i));
            stage.decoded.push_back(std::move(d));
        }
        stage.failed = {"/broken.jpg"};
        return stage;
    };
    std::vector<float> good(512, 0.0f);
    good[1] = 1.0f;
    struct Case {
        const char* name;
        ImageEmbedder embedder;
        std::vector<bool> has_embedding;
        std::size_t degenerate;
    };
    int paced = 0;
    const std::vector<Case> cases = {
        {"batch call answers", {[&](auto images) { return Result<std::vector<Vector>>(std::vector<Vector>(images.size(), good)); }, {}},
         {true, true, true}, 0},
        {"batch call fails, one by one with one failure",
         {[](auto) -> Result<std::vector<Vector>> { return fail("AI 引擎未就绪"); },
          [&](std::span<const std::uint8_t> rgb) -> Result<Vector> {
              if (rgb[0] == 1) return fail("bad photo");
              return good;
          }},
         {true, false, true}, 0},
        {"degenerate vectors", {[&](auto) { return Result<std::vector<Vector>>(std::vector<Vector>{good, Vector(512, 0.001f), Vector(511, 1.0f)}); }, {}},
         {true, false, false}, 2},
        {"no model", {}, {false, false, false}, 0},
    };
    for (const auto& c : cases) {
        BatchJobOptions o;
        o.embedder = c.embedder;
        o.pace = [&] { ++paced; };
        auto out = embed_decoded(decoded(3), o);
        ASSERT_EQ(out.records.size(), 3u) << c.name;
        EXPECT_EQ(out.failed, std::vector<std::string>{"/broken.jpg"}) << c.name;
        EXPECT_EQ(out.degenerate, c.degenerate) << c.name;
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(out.records[i].has_embedding, c.has_embedding[i]) << c.name << " #" << i;
            ASSERT_TRUE(out.records[i].embedding) << c.name;
            EXPECT_EQ(out.records[i].embedding->size(), 512u) << c.name;
        }
    }
    EXPECT_EQ(paced, 2) << "pacing follows a successful batch call only";
}

TEST(EmbedStop, ReachesEveryRunInProgressAndNoLaterOne) {
    auto scan = std::make_shared<std::atomic<bool>>(false);
    auto backfill = std::make_shared<std::atomic<bool>>(false);
    {
        EmbedRunScope a(scan), b(backfill);
        EXPECT_TRUE(request_embed_stop());
    }
    EXPECT_TRUE(scan->load());
    EXPECT_TRUE(backfill->load());
    auto later = std::make_shared<std::atomic<bool>>(false);
    EXPECT_FALSE(request_embed_stop());
    EmbedRunScope c(later);
    EXPECT_FALSE(later->load());
}

TEST_F(EmbedTaskTest, BackfillCompletesPlaceholdersNewestFirstAndLeavesBadPhotosPending) {
    options.embedder = {};
    ASSERT_TRUE(run());
    ASSERT_EQ(vdb->paths_pending_embedding()->size(), 5u);
    fs::remove(photos / "p4.jpg");  // a photo whose file is gone stays pending

    BackfillOptions bo;
    bo.embedder.batch = fake_embedder;
    bo.batch_size = [] { return std::size_t{2}; };
    std::vector<EmbedProgress> values;
    const auto progress = [&](const EmbedProgress& p) { values.push_back(p); };
    auto token = std::make_shared<std::atomic<bool>>(false);

    bo.engine_ready = [] { return false; };
    const auto before = bridge::backfill_state_watch().get();
    auto not_ready = run_embed_backfill(*vdb, bo, progress, token);
    ASSERT_TRUE(not_ready);
    EXPECT_EQ(*not_ready, 0u);
    EXPECT_EQ(bridge::backfill_state_watch().get(), before) << "nothing starts without the engine";

    bo.engine_ready = {};
    auto n = run_embed_backfill(*vdb, bo, progress, token);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 4u);
    ASSERT_EQ(values.size(), 4u);  // three batches of 2, 2 and 1, then the end
    EXPECT_EQ(values[2].status, "正在完善搜索能力 4/5");
    EXPECT_TRUE(values[2].is_running);
    EXPECT_EQ(values[3].status, "搜索能力已就绪（4 张）");
    EXPECT_FALSE(values[3].is_running);
    EXPECT_EQ(bridge::backfill_state_watch().get(), (BackfillState{false, 4, 5, std::string("done")}));
    EXPECT_EQ(*vdb->paths_pending_embedding(), std::vector<std::string>{(photos / "p4.jpg").string()});
    EXPECT_EQ(vdb->all_vectors()->size(), 4u);

    // Degenerate vectors are not written: the photo stays pending.
    it::write_photo(photos / "p4.jpg", 1024, 768, {}, 5);
    bo.embedder.batch = [](std::span<const std::vector<std::uint8_t>> images) {
        return Result<std::vector<Vector>>(std::vector<Vector>(images.size(), Vector(512, 0.0f)));
    };
    values.clear();
    auto degenerate = run_embed_backfill(*vdb, bo, progress, token);
    ASSERT_TRUE(degenerate);
    EXPECT_EQ(*degenerate, 0u);
    EXPECT_EQ(vdb->paths_pending_embedding()->size(), 1u);
}

// After a change of model the backfill makes every vector again over its photo's own row: the
// rows keep their numbers, vec.f16 its size, the progress goes its usual road, and the remaking
// (which searches report) lasts until the run is through.
TEST_F(EmbedTaskTest, ANewModelsBackfillWritesEveryVectorOverItsOwnRow) {
    ASSERT_TRUE(run());
    ASSERT_TRUE(vdb->paths_pending_embedding()->empty());
    const auto rows_of = [&] {
        std::vector<std::string> out;
        auto conn = rdb->lock_connection();
        auto stmt = core::Statement::prepare(*conn, "SELECT path, vec_row, has_embedding FROM photos ORDER BY path");
        while (stmt && stmt->step().value_or(false))
            out.push_back(stmt->column_text(0).value_or("") + " " + std::to_string(stmt->column_int(1).value_or(-9)) +
                          " " + std::to_string(stmt->column_int(2).value_or(-9)));
        return out;
    };
    const auto rows_before = rows_of();
    const auto file_before = fs::file_size(dir.path / "vec.f16");
    const auto total_before = store->total_rows();
    const auto old_vector = store->current_snapshot()->vector_for_path((photos / "p0.jpg").string());
    ASSERT_TRUE(old_vector);

    auto marked = vdb->remake_vectors("model-b");
    ASSERT_TRUE(marked) << marked.error().message;
    EXPECT_EQ(*marked, 5u);
    std::vector<bool> remaking_seen;
    BackfillOptions bo;
    bo.batch_size = [] { return std::size_t{2}; };
    bo.embedder.batch = [&](std::span<const std::vector<std::uint8_t>> images) {
        remaking_seen.push_back(vdb->remaking_vectors());
        auto out = fake_embedder(images);
        for (auto& v : *out) std::rotate(v.begin(), v.begin() + 1, v.end());  // the new model's own vectors
        return out;
    };
    std::vector<EmbedProgress> values;
    auto n = run_embed_backfill(*vdb, bo, [&](const EmbedProgress& p) { values.push_back(p); },
                                std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 5u);
    EXPECT_EQ(rows_of(), rows_before);
    EXPECT_EQ(fs::file_size(dir.path / "vec.f16"), file_before);
    EXPECT_EQ(store->total_rows(), total_before);
    EXPECT_EQ(store->deleted_rows(), 0u);
    const auto new_vector = store->current_snapshot()->vector_for_path((photos / "p0.jpg").string());
    ASSERT_TRUE(new_vector);
    EXPECT_NE(*new_vector, *old_vector);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0].status, "正在完善搜索能力 2/5");
    EXPECT_EQ(values[3].status, "搜索能力已就绪（5 张）");
    EXPECT_EQ(remaking_seen, std::vector<bool>(3, true));
    EXPECT_FALSE(vdb->remaking_vectors());
    EXPECT_EQ(bridge::backfill_state_watch().get(), (BackfillState{false, 5, 5, std::string("done")}));
}

TEST_F(EmbedTaskTest, BackfillStoppedDuringABatchStillWritesThatBatch) {
    options.embedder = {};
    ASSERT_TRUE(run());
    auto token = std::make_shared<std::atomic<bool>>(false);
    BackfillOptions bo;
    bo.batch_size = [] { return std::size_t{2}; };
    bo.embedder.batch = [&](std::span<const std::vector<std::uint8_t>> images) {
        request_embed_stop();  // reaches the backfill's own token
        return fake_embedder(images);
    };
    auto n = run_embed_backfill(*vdb, bo, {}, token);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
    EXPECT_TRUE(token->load());
    EXPECT_EQ(bridge::backfill_state_watch().get(), (BackfillState{false, 2, 5, std::string("stopped")}));
    EXPECT_EQ(vdb->paths_pending_embedding()->size(), 3u);
}

// An automatic batch waiting for the permit is a change the user made: the backfill ends after
// the batch in hand (written), not after every photo it planned, and the next run goes on.
TEST_F(EmbedTaskTest, BackfillGivesWayToAWaitingChange) {
    options.embedder = {};
    ASSERT_TRUE(run());
    BackfillOptions bo;
    bo.batch_size = [] { return std::size_t{2}; };
    std::optional<PermitRequest> waiting;
    bool asked = false;
    bo.embedder.batch = [&](std::span<const std::vector<std::uint8_t>> images) {
        if (!std::exchange(asked, true)) waiting.emplace();  // a batch comes to wait during the first
        return fake_embedder(images);
    };
    auto token = std::make_shared<std::atomic<bool>>(false);
    auto n = run_embed_backfill(*vdb, bo, {}, token);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 2u) << "the batch in hand is kept";
    EXPECT_FALSE(token->load()) << "giving way is no stop";
    EXPECT_EQ(vdb->paths_pending_embedding()->size(), 3u);
    waiting.reset();
    n = run_embed_backfill(*vdb, bo, {}, token);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 3u) << "the next run takes the rest";
    EXPECT_TRUE(vdb->paths_pending_embedding()->empty());
}

}  // namespace

namespace {

std::vector<std::string> blur_scores_of(db::LibraryDatabase& library) {
    auto conn = library.lock_connection();
    EXPECT_TRUE(conn);
    std::vector<std::string> out;
    if (!conn) return out;
    auto stmt = core::Statement::prepare(*conn, "SELECT path, blur_score FROM photos ORDER BY path");
    EXPECT_TRUE(stmt);
    while (stmt && stmt->step().value_or(false))
        out.push_back(stmt->column_text(0).value_or("") + " " +
                      (stmt->column_real(1).value_or(-1) >= 0 ? "scored" : "unscored"));
    return out;
}

}  // namespace

// The batch's thumbnails (and their blur scores) are made through the queue before
// the batch's rows exist; the scores wait in the inbox and are stored with the rows, so a first
// scan leaves no indexed photo unscored (every row stayed -1).
TEST_F(EmbedTaskTest, AFirstScanStoresTheBlurScoreOfEveryIndexedPhoto) {
    media::ThumbnailLayout layout(dir.path / "thumbnails");
    fs::create_directories(layout.dir());
    media::BlurhashCache hashes(dir.path / "thumbnails" / "blurhashes.json");
    BlurScoreInbox inbox([this] { return rdb.get(); });
    // The queue's executor as the application builds it, its scores going to the inbox.
    media::ThumbnailBatchHooks hooks;
    hooks.blurhashes = &hashes;
    hooks.store_blur_scores = [&](std::span<const std::pair<std::string, double>> s) { return inbox.deliver(s); };
    core::QueueOptions qo;
    qo.db_path = dir.path / "tasks.db";
    qo.max_concurrency = 2;
    qo.modules.push_back(core::QueueModule{
        "thumbnails", {{"thumbnail", [hooks](core::TaskContext& c) { return media::run_thumbnail_batch(c, hooks); }}}});
    auto queue = core::TaskQueue::open(std::move(qo));
    ASSERT_TRUE(queue) << queue.error().message;
    std::stop_source stop;
    std::thread runner([&] { (*queue)->run(stop.get_token()); });

    options.pipeline.thumbnails = [&](std::vector<std::string> paths, const std::function<bool()>& stopped) {
        return media::generate_thumbnails_chunked(**queue, layout, std::move(paths), stopped,
                                                  std::chrono::milliseconds(100), 300);
    };
    std::size_t light_rows = 0;
    options.light_rows = [&](std::span<const db::PhotoRecord> rows) {
        light_rows += rows.size();
        ASSERT_TRUE(vdb->add_light_rows(rows));
    };
    options.pipeline.blur_scores = &inbox;
    auto added = run();
    stop.request_stop();
    runner.join();
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(*added, 5u);
    EXPECT_EQ(light_rows, 5u);
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) expected.push_back((photos / ("p" + std::to_string(i) + ".jpg")).string() + " scored");
    EXPECT_EQ(blur_scores_of(*rdb), expected);
    EXPECT_EQ(inbox.waiting(), 0u);
}

// The text in photos needs no CLIP model: every batch the application's full scan writes, in
// basic mode too, asks for the text-recognition pass, as the automatic indexer's batches do.
TEST(EmbedTaskWiring, EveryWrittenBatchAsksForTheTextPass) {
    std::atomic<int> asked{0};
    set_auto_index_hooks(AutoIndexHooks{[&] { ++asked; }});
    const EmbedTaskOptions options = app_embed_options(AppConfig{});
    ASSERT_TRUE(options.on_db_count);
    options.on_db_count(4);
    options.on_db_count(7);
    EXPECT_EQ(asked.load(), 2);
    set_auto_index_hooks({});
}
