// A full scan killed with SIGKILL in the middle of a batch, then run again: it resumes from the
// checkpoint, every photo has one row and at most one live vector, and the rows the killed batch
// had stored ahead of its vectors are completed by the vector backfill. The killed run is this
// test binary started again in the child role (KillResume.Child).
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "db/sql/library_database.hpp"
#include "db/photo_library.hpp"
#include "common/indexing_fixture.hpp"
#include "platform/child_process.hpp"
#include "service/indexing/embed_backfill.hpp"
#include "service/indexing/embed_task.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm;
using namespace qm::service;

constexpr int kPhotos = 12;
constexpr const char* kChildEnv = "QM_KILL_RESUME_DIR";

Result<std::vector<Vector>> unit_vectors(std::span<const std::vector<std::uint8_t>> images) {
    std::vector<Vector> out;
    for (const auto& img : images) {
        Vector v(512, 0.0f);
        v[img[img.size() / 3] % 512] = 1.0f;
        out.push_back(std::move(v));
    }
    return out;
}

struct Library {
    explicit Library(const fs::path& dir) {
        auto opened = db::LibraryDatabase::open(dir / "photo_db.sqlite");
        EXPECT_TRUE(opened) << opened.error().message;
        rdb = std::move(*opened);
        auto s = db::open_vector_store(*rdb, dir);
        EXPECT_TRUE(s) << s.error().message;
        store = *s;
        vdb = std::make_unique<db::PhotoLibrary>([this] { return rdb.get(); }, [this] { return store; });
    }
    std::unique_ptr<db::LibraryDatabase> rdb;
    std::shared_ptr<db::VecStore> store;
    std::unique_ptr<db::PhotoLibrary> vdb;
};

EmbedTaskOptions scan_options(const fs::path& dir, db::PhotoLibrary& library) {
    EmbedTaskOptions o;
    o.folders = {(dir / "photos").string()};
    o.checkpoint = dir / "embed_checkpoint";
    o.pipeline.batch_size = [] { return std::size_t{2}; };
    o.embedder.batch = unit_vectors;
    o.light_rows = [&library](std::span<const db::PhotoRecord> rows) { (void)library.add_light_rows(rows); };
    o.pipeline.batch_thread = true;
    return o;
}

std::size_t file_lines(const fs::path& p) {
    std::ifstream in(p);
    std::size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
}

// The child role: index with an embedder that hangs in the third batch, after that batch's
// rows went in ahead of their vectors; the parent kills it there.
TEST(KillResume, Child) {
    const char* dir = std::getenv(kChildEnv);
    if (dir == nullptr) GTEST_SKIP() << "started by KillResume.ResumesFromTheCheckpoint";
    Library lib(dir);
    auto options = scan_options(dir, *lib.vdb);
    int calls = 0;
    options.embedder.batch = [&](std::span<const std::vector<std::uint8_t>> images) {
        if (++calls == 3) {
            std::ofstream(fs::path(dir) / "in_third_batch") << "1";
            std::this_thread::sleep_for(std::chrono::minutes(5));
        }
        return unit_vectors(images);
    };
    (void)run_embed_task(*lib.vdb, options, {}, std::make_shared<std::atomic<bool>>(false));
    FAIL() << "the parent should have killed this run";
}

TEST(KillResume, ResumesFromTheCheckpoint) {
    it::TempDir dir;
    for (int i = 0; i < kPhotos; ++i)
        it::write_photo(dir.path / "photos" / ("p" + std::to_string(i / 10) + std::to_string(i % 10) + ".jpg"), 640, 480,
                        {}, i + 1);
    auto exe = platform::current_exe_path();
    ASSERT_TRUE(exe);
    platform::SpawnOptions spawn;
    spawn.program = *exe;
    spawn.args = {"--gtest_filter=KillResume.Child"};
    spawn.env = {{kChildEnv, dir.path.string()}};
    spawn.out = platform::StdStream::null;
    auto child = platform::ChildProcess::spawn(spawn);
    ASSERT_TRUE(child) << child.error().message;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!fs::exists(dir.path / "in_third_batch")) {
        ASSERT_TRUE(child->running()) << "the child ended before the third batch";
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(child->kill());
    EXPECT_TRUE(child->wait().crashed());
    EXPECT_EQ(file_lines(dir.path / "embed_checkpoint"), 5u) << "header and two written batches";

    Library lib(dir.path);
    std::vector<EmbedProgress> seen;
    auto added = run_embed_task(*lib.vdb, scan_options(dir.path, *lib.vdb), [&](const EmbedProgress& p) { seen.push_back(p); },
                                std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(added) << added.error().message;
    bool resumed = false;
    for (const auto& p : seen) resumed |= p.status == fmt::format("继续上次索引（已完成 4 张），正在索引 {} 张照片...", kPhotos);
    EXPECT_TRUE(resumed);
    // The killed batch's two photos already have rows without vectors: the resumed run, with its
    // model at hand, embeds them with the rest rather than taking them for done.
    EXPECT_EQ(*added, static_cast<std::uint64_t>(kPhotos - 4));

    const auto folder = (dir.path / "photos").string();
    const std::string dirs[] = {folder};
    EXPECT_EQ(lib.vdb->count_photos_under_dirs(dirs)->front().count, static_cast<std::uint32_t>(kPhotos))
        << "one row a photo";
    const auto live_per_path = [&] {
        std::map<std::string, int> n;
        const auto rows = lib.vdb->all_vectors();
        EXPECT_TRUE(rows);
        for (const auto& [path, v] : *rows) ++n[path];
        return n;
    };
    auto live = live_per_path();
    EXPECT_EQ(live.size(), static_cast<std::size_t>(kPhotos));
    for (const auto& [path, n] : live) EXPECT_EQ(n, 1) << path;
    EXPECT_TRUE(lib.vdb->paths_pending_embedding()->empty());

    // The backfill finds nothing left.
    BackfillOptions bo;
    bo.embedder.batch = unit_vectors;
    auto filled = run_embed_backfill(*lib.vdb, bo, {}, std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(filled) << filled.error().message;
    EXPECT_EQ(*filled, 0u);
    live = live_per_path();
    EXPECT_EQ(live.size(), static_cast<std::size_t>(kPhotos));
    EXPECT_TRUE(lib.vdb->paths_pending_embedding()->empty());
}

}  // namespace
