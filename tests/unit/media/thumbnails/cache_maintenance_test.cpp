// Thumbnail cache maintenance: the dynamic limit, the clean-up of the oldest files, statistics and
// the clear by rename with its background purge.
#include <sys/time.h>

#include <atomic>
#include <thread>

#include "media/thumbnails/thumbnail_cache_maintenance.hpp"
#include "unit/media/media_fixture.hpp"

namespace maintenance_test {

using namespace qm::media;
namespace fs = std::filesystem;

// The limit is 2.2 files per photo, fraction cut off, with a floor of 50,000. 22,727 photos give
// 49,999.4, so the floor still holds; 22,728 give 50,001.6, which becomes 50,001.
TEST(ThumbnailCacheMaintenance, DynamicLimit) {
    struct {
        std::uint64_t photos, limit;
    } cases[] = {{0, 50'000}, {22'727, 50'000}, {22'728, 50'001}, {100'000, 220'000}};
    for (const auto& c : cases) EXPECT_EQ(thumbnail_disk_limit(c.photos), c.limit) << c.photos;
}

TEST(ThumbnailCacheMaintenance, CleanupDeletesTheOldestJpgsAboveTheLimit) {
    mt::TempDir dir;
    for (int i = 0; i < 6; ++i) {
        const auto p = dir.path / fmt::format("v3_{}.jpg", i);
        mt::write(p, "x");
        // Files written this quickly could share a modification time, so each gets its own, one
        // second after the last. That makes v3_0.jpg the oldest and fixes the order of deletion.
        struct timeval tv[2] = {{1'000'000 + i, 0}, {1'000'000 + i, 0}};
        ASSERT_EQ(::utimes(p.c_str(), tv), 0);
    }
    mt::write(dir.path / "blurhashes.json", "{}");
    // Six JPEGs just meet a limit of six. The folder holds seven files, so counting
    // blurhashes.json as well would put it one over and delete something.
    EXPECT_EQ(cleanup_thumbnail_dir(dir.path, 6), 0u);
    EXPECT_EQ(cleanup_thumbnail_dir(dir.path, 4), 2u);
    EXPECT_FALSE(fs::exists(dir.path / "v3_0.jpg"));
    EXPECT_FALSE(fs::exists(dir.path / "v3_1.jpg"));
    EXPECT_TRUE(fs::exists(dir.path / "v3_2.jpg"));
    EXPECT_TRUE(fs::exists(dir.path / "blurhashes.json"));
}

TEST(ThumbnailCacheMaintenance, StatsCountTheCachedImagesOnlyAndFollowThePurge) {
    mt::TempDir dir;
    const fs::path thumbs = dir.path / "thumbnails";
    fs::create_directories(thumbs / "sub");
    struct {
        const char* name;
        std::size_t bytes;
        bool counted;
    } entries[] = {
        {"v3_a.jpg", 10, true},
        {"v3_a_tiny.jpg", 5, true},
        {"0123456789ab.webp", 7, true},               // old format, still taking room
        {"cache_version", 2, false},                  // the marker
        {"blurhashes.json", 99, false},
        {".v3_b.jpg.tmp-41-3", 50, false},            // a thumbnail being written
        {".blurhashes.json.tmp-Ab12Cd", 40, false},   // the BlurHash file being saved
    };
    // The expected totals come to 3 files and 10 + 5 + 7 = 22 bytes; the folder sub adds to
    // neither.
    std::size_t count = 0, bytes = 0;
    for (const auto& e : entries) {
        mt::write(thumbs / e.name, std::string(e.bytes, 'x'));
        count += e.counted ? 1 : 0;
        bytes += e.counted ? e.bytes : 0;
    }
    auto s = thumbnail_cache_stats(thumbs);
    EXPECT_EQ(s.count, count);
    EXPECT_EQ(s.size_bytes, bytes);
    std::atomic<bool> finished{false};
    // The clear reports the entries it moved aside, not the images the statistics counted: seven
    // files plus the folder sub make eight.
    EXPECT_EQ(clear_thumbnail_files(thumbs, [&] { finished = true; }), 8u);
    // The purge reports its end through the callback, so the wait is bounded at 2000 x 5 ms, about
    // ten seconds.
    for (int i = 0; i < 2000 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(finished.load());
    ASSERT_TRUE(fs::exists(thumbs / "cache_version"));
    s = thumbnail_cache_stats(thumbs);
    EXPECT_EQ(s.count, 0u) << "the new marker is no cached image";
    EXPECT_EQ(s.size_bytes, 0u);
    EXPECT_FALSE(s.purging);
    EXPECT_EQ(s.purge_remaining, 0u);
    // The moved-aside folder would lie beside thumbs, hence the scan of the parent.
    for (auto& e : fs::directory_iterator(dir.path))
        EXPECT_FALSE(e.path().filename().string().starts_with("thumbnails_old_")) << "the moved-aside folder is gone";
    EXPECT_EQ(delete_files_parallel({}), 0u);
}

}  // namespace maintenance_test
