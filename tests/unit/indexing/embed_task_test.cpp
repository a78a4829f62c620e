#include <fstream>

#include <gtest/gtest.h>

#include "db/relational_db.hpp"
#include "db/vector_db.hpp"
#include "indexing_fixture.hpp"
#include "service/embed_task.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm;
using namespace qm::service;

// Unit vectors that differ per image content (the mean of the first bytes picks the axis).
Result<std::vector<std::vector<float>>> fake_embedder(std::span<const std::vector<std::uint8_t>> images) {
    std::vector<std::vector<float>> out;
    for (const auto& img : images) {
        std::vector<float> v(512, 0.0f);
        // The byte in the middle of the buffer picks the axis: a value of 200 sets v[200]. A byte
        // never exceeds 255, so the upper half of the axes stays unused, and two images may share
        // an axis. An empty image takes axis 0.
        v[img.empty() ? 0 : img[img.size() / 2] % 512] = 1.0f;
        out.push_back(std::move(v));
    }
    return out;
}

// A missing file gives an empty list rather than an error, so callers check the size before
// indexing.
std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class EmbedTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::RelationalDb::open(dir.path / "photo_db.sqlite");
        ASSERT_TRUE(opened) << opened.error().message;
        rdb = std::move(*opened);
        auto s = db::open_vector_store(*rdb, dir.path);
        ASSERT_TRUE(s) << s.error().message;
        store = *s;
        // The getters read the fixture's members on each call, so rdb and store have to be set
        // before vdb is used and must outlive it.
        vdb = std::make_unique<db::VectorDb>([this] { return rdb.get(); }, [this] { return store; });
        for (int i = 0; i < 5; ++i) it::write_photo(photos / ("p" + std::to_string(i) + ".jpg"), 1024, 768, {}, i + 1);
        // At 60,000 bytes this passes the 50 KiB (51,200) minimum, so it is collected and then
        // fails to decode. That makes 6 scanned files of which 5 can be indexed.
        it::write_file(photos / "broken.jpg", std::string(60'000, 'z'));
        it::write_sized(photos / "tiny.jpg", 1000);  // under the minimum: never collected
        options.folders = {photos.string()};
        options.checkpoint = dir.path / "embed_checkpoint";
        options.embedder = fake_embedder;
        // Batches of two split the 6 files into three, so a run can be stopped between batches.
        options.batch_size = [] { return std::size_t{2}; };
    }

    // The default token is built anew on each call, so no two runs share one. Each report is
    // stored before extra sees it, and seen holds the latest run only.
    Result<std::uint64_t> run(const CancelToken& token = std::make_shared<std::atomic<bool>>(false),
                              std::function<void(const EmbedProgress&)> extra = {}) {
        seen.clear();
        return run_embed_task(*vdb, options, [&](const EmbedProgress& p) {
            seen.push_back(p);
            if (extra) extra(p);
        }, token);
    }

    // Order matters: photos is initialised from dir, and destruction runs in reverse, so vdb goes
    // before the stores it reads and the folder is deleted last.
    it::TempDir dir;
    fs::path photos = dir.path / "photos";
    std::unique_ptr<db::RelationalDb> rdb;
    std::shared_ptr<db::VecStore> store;
    std::unique_ptr<db::VectorDb> vdb;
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
    // A run that reaches its end removes the checkpoint, even when one of its photos failed.
    EXPECT_FALSE(fs::exists(options.checkpoint));
    EXPECT_EQ(vdb->load_known_image_ids()->size(), 5u);
    EXPECT_TRUE(vdb->paths_pending_embedding()->empty());

    auto again = run();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    // The broken file is tried again: it never got a row.
    EXPECT_EQ(seen.back().status, "索引完成 (扫描 6 张, 新增 0 张, 失败 1 张)");
}

TEST_F(EmbedTaskTest, StopEndsTheRunAndTheNextRunResumesFromTheCheckpoint) {
    auto token = std::make_shared<std::atomic<bool>>(false);
    auto added = run(token, [&](const EmbedProgress& p) {
        // The stop goes through request_embed_stop() instead of the token, and its true result
        // shows that it found the run in progress.
        if (p.status.starts_with("已识别")) EXPECT_TRUE(request_embed_stop());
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
    // Five good photos less the one indexed before the stop leave four.
    EXPECT_EQ(*rest, 4u);
    EXPECT_EQ(vdb->load_known_image_ids()->size(), 5u);
}

TEST_F(EmbedTaskTest, PlaceholdersWithoutModelAndFailedWritesStayOutOfTheCheckpoint) {
    options.embedder = {};
    auto added = run();
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, 5u);
    EXPECT_EQ(vdb->paths_pending_embedding()->size(), 5u);

    // The database works but the store getter returns null, so a batch can be decoded and embedded
    // and still fail to be written.
    db::VectorDb no_store([this] { return rdb.get(); }, [] { return std::shared_ptr<db::VecStore>(); });
    it::write_photo(photos / "new.jpg", 1024, 768, {}, 99);
    options.embedder = fake_embedder;
    auto token = std::make_shared<std::atomic<bool>>(false);
    // Stop after the first (failed) batch so the checkpoint stays to be looked at.
    auto r = run_embed_task(no_store, options, [&](const EmbedProgress& p) {
        if (p.status.starts_with("已识别")) token->store(true);
    }, token);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);
    const auto lines = lines_of(options.checkpoint);
    // Starts at 1 to pass over the header. A path listed here would be skipped on resuming, and
    // new.jpg would then never get its row.
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].find("new.jpg"), std::string::npos) << lines[i];
}

TEST(EmbedCheckpoint, HeaderMustMatchTheFolderList) {
    it::TempDir dir;
    const auto cp = dir.path / "embed_checkpoint";
    const std::vector<std::string> folders{"/a", "/b"};
    // One path ends in CRLF and the other in LF; both must load without the line ending.
    it::write_file(cp, checkpoint_header(folders) + "\n/a/x.jpg\r\n/b/y.jpg\n");
    EXPECT_EQ(load_embed_checkpoint(cp, folders), (std::unordered_set<std::string>{"/a/x.jpg", "/b/y.jpg"}));
    EXPECT_TRUE(load_embed_checkpoint(cp, {"/a"}).empty());
    EXPECT_FALSE(fs::exists(cp)) << "a checkpoint of another folder list is removed";
    // The mismatch above deleted the file, so it is written again. A file with no header is
    // ignored but left on disk, unlike one made for other folders.
    it::write_file(cp, "no header\n/a/x.jpg\n");
    EXPECT_TRUE(load_embed_checkpoint(cp, folders).empty());
    EXPECT_TRUE(fs::exists(cp));
}

TEST(EmbedRecord, DegenerateVectorsBecomePlaceholders) {
    media::DecodedPhoto d;
    d.image_id = "abc";
    d.path = "/p.jpg";
    std::vector<float> good(512, 0.0f);
    good[3] = 1.0f;
    // 512 values of 0.001 give a length of about 0.023, far from the 1.0 of a unit vector.
    std::vector<float> tiny(512, 0.001f);
    std::vector<float> nan = good;
    nan[7] = std::nanf("");
    // Its length of 10 is ample; having 100 values instead of 512 is what disqualifies it.
    std::vector<float> short_v(100, 1.0f);
    EXPECT_TRUE(photo_record(d, &good).has_embedding);
    for (const auto* v : {&tiny, &nan, &short_v}) {
        const auto r = photo_record(d, v);
        EXPECT_FALSE(r.has_embedding);
        ASSERT_TRUE(r.embedding);
        EXPECT_EQ(*r.embedding, std::vector<float>(512, 0.0f));
    }
}

}  // namespace
