// Thumbnail names, the validity test, the folder's marker, the BlurHash cache file, BlurHash
// itself, blur scores and the drive gate.
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "media/decode/blur.hpp"
#include "media/thumbnails/blurhash.hpp"
#include "media/thumbnails/blurhash_cache.hpp"
#include "media/decode/drive_io.hpp"
#include "core/md5.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "unit/media/media_fixture.hpp"

namespace {

using namespace qm::media;
using namespace std::chrono_literals;

// MD5 pads with one byte and an 8-byte length to a multiple of 64. 55 bytes need exactly 55 + 1 +
// 8 = 64, while 56 need 65 and so spill into a second block.
TEST(Md5, ReferenceVectors) {
    struct Case {
        std::string in;
        const char* hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},  // padding fits one block
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},  // padding needs a second block
    };
    for (const auto& c : cases) EXPECT_EQ(qm::core::md5_hex(c.in), c.hex) << c.in.size();
}

TEST(ThumbnailLayout, NamesComeFromThePathBytesAsGiven) {
    ThumbnailLayout layout("/data/thumbnails");
    // The expected key is worked out here from the digest, its first 12 hex digits, rather than
    // taken from thumbnail_key, so a change in how keys are cut shows up. Such a change would
    // orphan the thumbnails already on disk.
    const std::string key = qm::core::md5_hex("/Photos/A.jpg").substr(0, 12);
    EXPECT_EQ(layout.thumbnail_path_for("/Photos/A.jpg"), "/data/thumbnails/v3_" + key + ".jpg");
    EXPECT_EQ(layout.tiny_thumbnail_path_for("/Photos/A.jpg"), "/data/thumbnails/v3_" + key + "_tiny.jpg");
    EXPECT_EQ(layout.legacy_thumbnail_path_for("/Photos/A.jpg"), "/data/thumbnails/" + key + ".webp");
    EXPECT_NE(thumbnail_key("/photos/a.jpg"), key);  // case is kept
}

// Content decides, not the name: the test file has no extension. A JPEG needs FF D8 FF and a
// fourth byte of whatever value; a RIFF file also needs WEBP at offset 8, so a WAVE file fails.
// The case ending in \0 passes its length explicitly, because a plain literal would stop at the
// NUL and repeat the three-byte case.
TEST(ThumbnailLayout, ValidityReadsOnlyTheFirstBytes) {
    mt::TempDir dir;
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"\xFF\xD8\xFF", false},  // 4 bytes are read
        {std::string("\xFF\xD8\xFF\0", 4), true},
        {"RIFF1234WEBP", true},
        {"RIFF1234WAVE", false},
        {"RIFF12", false},
        {"", false},
        {"\x89PNG\r\n\x1a\n", false},
    };
    for (const auto& c : cases) {
        mt::write(dir.path / "t", c.bytes);
        EXPECT_EQ(thumbnail_file_is_valid(dir.path / "t"), c.valid) << c.bytes;
    }
    EXPECT_FALSE(thumbnail_file_is_valid(dir.path / "missing"));
}

TEST(ThumbnailLayout, CountsLowerCaseJpgWithoutTiny) {
    mt::TempDir dir;
    for (const char* n : {"v3_a.jpg", "v3_b.jpg", "stray.jpg", "v3_a_tiny.jpg", "x.JPG", ".jpg", "old.webp", "tasks.db"})
        mt::write(dir.path / n, "x");
    // The three are v3_a.jpg, v3_b.jpg and stray.jpg: the v3_ prefix is not required, but the
    // extension must be lower case and a bare .jpg does not count.
    EXPECT_EQ(count_thumbnail_files(dir.path), 3u);
    // A missing folder counts as empty instead of failing.
    EXPECT_EQ(count_thumbnail_files(dir.path / "none"), 0u);
}

TEST(ThumbnailLayout, MarkerDecidesBetweenLoadingAndPurging) {
    {
        mt::TempDir root;
        const auto dir = root.path / "thumbnails";
        fs::create_directories(dir);
        // The trailing newline must not make the marker count as a different version.
        mt::write(dir / "cache_version", "v3\n");
        mt::write(dir / "blurhashes.json", R"({"/p/a.jpg":"LEHV6nWB2yk8pyo0","/p/b.jpg":7})");
        // A folder left over from an earlier clear. Its subfolder means that the removal has to be
        // recursive.
        fs::create_directories(root.path / "thumbnails_old_17" / "sub");
        BlurhashCache cache(dir / "blurhashes.json");
        prepare_thumbnail_dir(dir, cache);
        EXPECT_EQ(cache.get("/p/a.jpg"), "LEHV6nWB2yk8pyo0");
        EXPECT_FALSE(cache.get("/p/b.jpg"));
        // The leftover may still be there when prepare_thumbnail_dir returns, so the test polls
        // for up to 200 x 20 ms = 4 s.
        for (int i = 0; i < 200 && fs::exists(root.path / "thumbnails_old_17"); ++i) std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(fs::exists(root.path / "thumbnails_old_17"));
    }
    {
        mt::TempDir root;
        const auto dir = root.path / "thumbnails";
        fs::create_directories(dir);
        // The comparison is case-sensitive: V3 is treated as a foreign version and leads to the
        // purge.
        mt::write(dir / "cache_version", "V3");
        mt::write(dir / "blurhashes.json", R"({"/p/a.jpg":"x"})");
        mt::write(dir / "abc.webp", "x");
        mt::write(dir / "v3_keep.jpg", "x");
        BlurhashCache cache(dir / "blurhashes.json");
        prepare_thumbnail_dir(dir, cache);
        EXPECT_EQ(cache.size(), 0u);
        // The marker is rewritten before the call returns, as this check does not wait for the
        // purge.
        EXPECT_EQ(mt::read(dir / "cache_version"), "v3");
        for (int i = 0; i < 200 && fs::exists(dir / "abc.webp"); ++i) std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(fs::exists(dir / "abc.webp"));
        // A version mismatch does not empty the folder: files already named for the current
        // version survive, while the old format and the stored hashes go.
        EXPECT_TRUE(fs::exists(dir / "v3_keep.jpg"));
        EXPECT_FALSE(fs::exists(dir / "blurhashes.json"));
    }
}

TEST(BlurhashCache, HundredthInsertSavesAndTheFileRoundTrips) {
    mt::TempDir dir;
    const auto file = dir.path / "blurhashes.json";
    BlurhashCache cache(file);
    for (int i = 0; i < 99; ++i) cache.insert("/p/" + std::to_string(i), "hash" + std::to_string(i));
    // 99 insertions leave nothing on disk; the hundredth writes the file from within insert, with
    // no call to save.
    EXPECT_FALSE(fs::exists(file));
    cache.insert("/p/99", "hash99");
    ASSERT_TRUE(fs::exists(file));
    auto doc = nlohmann::json::parse(mt::read(file));
    EXPECT_EQ(doc.size(), 100u);
    EXPECT_EQ(doc["/p/7"], "hash7");
    // No key or hash here contains a space, so one in the file could come only from formatting.
    EXPECT_EQ(mt::read(file).find(' '), std::string::npos);  // compact
    BlurhashCache again(file);
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.size(), 100u);
    mt::write(file, "{broken");
    BlurhashCache broken(file);
    EXPECT_FALSE(broken.load());
    EXPECT_EQ(broken.size(), 0u);
}

TEST(BlurhashCache, ConcurrentInsertsAndSavesLeaveAWholeFile) {
    mt::TempDir dir;
    const auto file = dir.path / "blurhashes.json";
    BlurhashCache cache(file, 1000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // The thread number is part of the key, so the threads insert 4 x 500 = 2000 different
            // photos, twice the capacity, while the hundredth-insertion saves run among them.
            for (int i = 0; i < 500; ++i) cache.insert(fmt::format("/p/{}/{}", t, i), "h");
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(cache.size(), 1000u);  // the capacity evicts the oldest
    ASSERT_TRUE(cache.save());
    auto doc = nlohmann::json::parse(mt::read(file));
    EXPECT_EQ(doc.size(), 1000u);
    // The JSON file must be alone in the folder: a temporary file left by one of the competing
    // saves would show up here.
    for (const auto& e : fs::directory_iterator(dir.path)) EXPECT_EQ(e.path().filename(), "blurhashes.json");
}

TEST(Blurhash, KnownShapesOfTheCode) {
    std::vector<std::uint8_t> white(32 * 32 * 3, 255);
    auto w = blurhash_encode(white, 32, 32, 3);
    ASSERT_TRUE(w);
    // Size flag 'B' (3x2); the first horizontal term of a flat image is 2/32 = 0.0625, which
    // quantises to '9'; then 0xFFFFFF in four base-83 digits.
    EXPECT_EQ(w->substr(0, 6), "B9TSUA");
    // The length follows from the 3x2 components: 1 size digit, 1 for the maximum, 4 for the
    // average colour and 2 for each of the 5 other terms, 1 + 1 + 4 + 10 = 16.
    EXPECT_EQ(w->size(), 16u);
    std::vector<std::uint8_t> black(8 * 8 * 4, 0);
    // Sets the alpha bytes to opaque, so the picture is truly black and not clear.
    for (std::size_t i = 3; i < black.size(); i += 4) black[i] = 255;
    // A zero term quantises to 9 in each channel: 9 x 361 + 9 x 19 + 9 = 3429 = 41 x 83 + 26, and
    // the base-83 digits 41 and 26 are f and Q.
    EXPECT_EQ(*blurhash_encode(black, 8, 8, 4), "B00000fQfQfQfQfQ");  // no energy at all: max 0, AC at the middle
    auto pic = mt::picture(32, 24);
    auto h = blurhash_encode(pic.pixels, 32, 24, 3);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size(), 16u);
    EXPECT_NE(h->substr(6), "fQfQfQfQfQ");
    EXPECT_FALSE(blurhash_encode(white, 0, 32, 3));
    // 64 x 64 x 3 needs 12,288 bytes and white holds 3,072; the size is checked rather than read
    // past.
    EXPECT_FALSE(blurhash_encode(white, 64, 64, 3));  // buffer too small
}

TEST(Blur, LaplacianVarianceEdgeCases) {
    std::vector<std::uint8_t> flat(10 * 10 * 3, 128);
    EXPECT_EQ(laplacian_variance_rgb(flat, 10, 10), 0.0);
    std::vector<std::uint8_t> nine(9 * 3, 0);
    nine[4 * 3] = 255;
    EXPECT_EQ(laplacian_variance_rgb(nine, 3, 3), 0.0);  // one interior pixel: variance 0
    std::vector<std::uint8_t> thin(2 * 100 * 3, 9);
    // With a width of 2 there is no interior pixel. The RGB form answers with no value, whereas
    // the grey form below answers 0.
    EXPECT_FALSE(laplacian_variance_rgb(thin, 2, 100));
    std::vector<std::uint8_t> grey_thin(2 * 100, 9);
    EXPECT_EQ(laplacian_variance(grey_thin, 2, 100), 0.0);
    std::vector<std::uint8_t> short_buf(10 * 10 * 3 - 1, 0);
    EXPECT_FALSE(laplacian_variance_rgb(short_buf, 10, 10));
    // Pure red has luma 54: a red dot among black interior neighbours in a 4x3 image gives
    // L = 216 and -54 at the two interior pixels: mean 81, variance 18225.
    std::vector<std::uint8_t> red(4 * 3 * 3, 0);
    red[(1 * 4 + 1) * 3] = 255;
    // Both values lie 135 from the mean and 135 squared is 18,225, so the sum is divided by the
    // number of pixels; dividing by one less would give 36,450.
    EXPECT_DOUBLE_EQ(*laplacian_variance_rgb(red, 4, 3), 18225.0);
    auto sharp = mt::picture(100, 100);
    EXPECT_GT(*laplacian_variance_rgb(sharp.pixels, 100, 100), 10.0);
}

TEST(Blur, ScoreOfAThumbnailFile) {
    mt::TempDir dir;
    mt::write(dir.path / "t.jpg", mt::jpeg_bytes(mt::picture(100, 80)));
    auto s = blur_score_of_file(dir.path / "t.jpg");
    ASSERT_TRUE(s);
    EXPECT_GT(*s, 0.0);
    EXPECT_FALSE(blur_score_of_file(dir.path / "none.jpg"));
    // A thumbnail too thin for the kernel, or of one colour, is scored 0 (it counts as scored);
    // bytes that are no picture give no score.
    mt::write(dir.path / "thin.jpg", mt::jpeg_bytes(mt::picture(2, 100)));
    mt::write(dir.path / "grey.jpg", mt::jpeg_bytes(DecodedRgb{std::vector<std::uint8_t>(64 * 48 * 3, 128), 64, 48}));
    // The first four bytes would pass the thumbnail validity test, so the missing score has to
    // come from the decoding.
    mt::write(dir.path / "garbage.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(600, 'g'));
    EXPECT_EQ(blur_score_of_file(dir.path / "thin.jpg"), 0.0);
    EXPECT_EQ(blur_score_of_file(dir.path / "grey.jpg"), 0.0);
    EXPECT_FALSE(blur_score_of_file(dir.path / "garbage.jpg"));
    // The cache also accepts WebP content: a lossless one scores exactly as its pixels do.
    const auto pic = mt::picture(120, 90);
    ASSERT_TRUE(mt::save_bands(dir.path / "old.webp", pic.pixels, 120, 90, 3, "webp"));
    const auto webp = blur_score_of_file(dir.path / "old.webp");
    ASSERT_TRUE(webp);
    EXPECT_DOUBLE_EQ(*webp, *laplacian_variance_rgb(pic.pixels, 120, 90));
}

TEST(DriveGates, LimitsReadersPerDeviceAndGivesUpInTime) {
    mt::TempDir dir;
    mt::write(dir.path / "f", "x");
    DriveGates::Limits limits{200ms, 1500ms};
    // The tier is fixed by the function, so the result does not depend on the disk under the
    // temporary folder, and no device is named as the system's. This tier admits three readers at
    // once.
    DriveGates gates([](dev_t) { return DriveTier::Hdd; }, std::nullopt, limits);
    std::vector<DrivePermit> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(gates.acquire(dir.path / "f"));
        EXPECT_TRUE(held.back().gated());
    }
    std::atomic<bool> fourth{false};
    std::thread waiter([&] {
        auto p = gates.acquire(dir.path / "f");
        fourth = true;
    });
    // 100 ms stays well below both limits, so a fourth reader that got through by now would have
    // ignored the full gate.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fourth.load());
    held.pop_back();  // frees a slot
    waiter.join();
    EXPECT_TRUE(fourth.load());
    // Full gate: the give-up limit lets the reader go on, and releases never go below zero.
    held.push_back(gates.acquire(dir.path / "f"));
    const auto t0 = std::chrono::steady_clock::now();
    // The three permits in held fill the gate and nobody releases one, so this call returns
    // through the 1500 ms limit; the check allows 100 ms of slack.
    auto late = gates.acquire(dir.path / "f");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1400ms);
    held.clear();
    late.release();
    for (int i = 0; i < 3; ++i) held.push_back(gates.acquire(dir.path / "f"));  // all three slots free again
}

TEST(DriveGates, SystemDeviceIsUngatedAndForegroundPreviewsHoldBackReaders) {
    mt::TempDir dir;
    mt::write(dir.path / "f", "x");
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / "f").c_str(), &st), 0);
    // The device of the temporary folder itself is named as the system device, so the file's own
    // device number must match it.
    DriveGates system(nullptr, st.st_dev, {});
    EXPECT_FALSE(system.acquire(dir.path / "f").gated());
    // A path that does not exist still yields a permit, an ungated one, instead of an error.
    EXPECT_FALSE(system.acquire("/no/such/path/at/all").gated());

    // Limits of 30 s and 60 s lie far beyond the test's length, so the reader can get on only
    // because the preview ended, not because it gave up.
    DriveGates gates([](dev_t) { return DriveTier::Nvme; }, std::nullopt, DriveGates::Limits{30s, 60s});
    std::optional<DriveGates::ForegroundPreview> preview(gates.begin_foreground_preview());
    std::atomic<bool> got{false};
    std::thread reader([&] {
        auto p = gates.acquire(dir.path / "f");
        got = true;
    });
    std::this_thread::sleep_for(200ms);
    // No other reader holds a permit here; the preview alone keeps this one waiting.
    EXPECT_FALSE(got.load());
    preview.reset();  // the end of the preview wakes the reader at once
    reader.join();
    EXPECT_TRUE(got.load());
}

}  // namespace
