// Display previews and their cache: the size steps, the direct pass, a generated preview reused
// and remade after the photo changed (stale ones purged), one generation for concurrent requests,
// small undisplayable formats as JPEG at their own size, the trim and the per-photo removal; and
// the JPEG decoder chain (CMYK through the second decoder, both texts when both fail).
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <thread>

#include "media/previews/display_preview.hpp"
#include "media/embed_decode.hpp"
#include "media/decode/image_decoder.hpp"
#include "media/previews/preview_cache.hpp"
#include "unit/media/media_fixture.hpp"

namespace preview_test {

using namespace qm::media;
namespace fs = std::filesystem;

// Writes RGB pixels as a TIFF through libvips. The image made from memory borrows `img.pixels`
// without copying, so the vector has to stay alive and unchanged until the save has finished. A
// failed ASSERT returns from this helper only; the calling test goes on.
void save_tiff(const fs::path& p, const DecodedRgb& img) {
    init_image_codecs();
    VipsImage* im = vips_image_new_from_memory(img.pixels.data(), img.pixels.size(), static_cast<int>(img.width),
                                               static_cast<int>(img.height), 3, VIPS_FORMAT_UCHAR);
    ASSERT_NE(im, nullptr);
    ASSERT_EQ(vips_tiffsave(im, p.c_str(), nullptr), 0) << vips_error_buffer();
    g_object_unref(im);
}

// Sets access and modification time to a whole second, with no microseconds, because the tests
// compare preview names that contain this number.
void set_mtime(const fs::path& p, std::time_t secs) {
    struct timeval tv[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

// Counts the regular files directly in `dir`, whatever their names, so a leftover temp file would
// raise the count too.
std::size_t files_in(const fs::path& dir) {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
    return n;
}

// A callback that does nothing, for tests that count cache files and want no trimming in between.
const std::function<void()> kNoTrim = [] {};

// Each boundary is tested from both sides: 2048 still gives 1920 and 2049 gives 2560; 3200 still
// gives 2560 and 3201 gives 3840. A missing target and 0 both mean 2560.
TEST(DisplayPreview, SizeSteps) {
    struct {
        std::optional<std::uint32_t> target;
        std::uint32_t size;
    } cases[] = {{std::nullopt, 2560}, {0, 2560}, {1, 1920}, {2048, 1920}, {2049, 2560}, {3200, 2560}, {3201, 3840}};
    for (const auto& c : cases) EXPECT_EQ(preview_size_for(c.target), c.size) << c.target.value_or(0);
}

// The steps build on each other: the same `wide.jpg` and cache serve for making, reusing and
// remaking, so their order matters.
TEST(DisplayPreview, DirectPassMadeReusedRemadeAndSmallTiffAsJpeg) {
    mt::TempDir dir;
    PreviewCache cache(dir.path / "previews");
    // A displayable JPEG of moderate size passes as it is.
    const auto small = dir.path / "small.jpg";
    mt::write(small, mt::jpeg_bytes(mt::picture(1200, 900)));
    auto direct = resolve_preview(small.string(), false, 1920, cache, kNoTrim);
    ASSERT_TRUE(direct) << direct.error().message;
    EXPECT_EQ(*direct, (qm::PreviewImage{small.string(), false}));

    // Longer side above 8,192: a preview of exactly the size step.
    const auto wide = dir.path / "wide.jpg";
    mt::write(wide, mt::jpeg_bytes(mt::picture(8400, 600)));
    // A fixed time makes the preview's file name predictable for the path checks below.
    set_mtime(wide, 1'700'000'000);
    auto made = resolve_preview(wide.string(), false, 2560, cache, kNoTrim);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_TRUE(made->is_preview);
    EXPECT_EQ(made->path, cache.preview_path_for(wide.string(), 1'700'000'000, 2560));
    // Spells the name out as key, modification second and size step, so a change to the naming
    // scheme fails here even if `preview_path_for` changes along with it.
    EXPECT_EQ(made->path, fmt::format("{}/p_{}_1700000000_2560.jpg", cache.dir().string(), preview_key(wide.string())));
    auto size = image_header_size(made->path);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (std::pair<std::uint32_t, std::uint32_t>{2560, 183}));  // 600 × 2560 / 8400 = 182.9
    // At 1920 the decode is shrunk on load to 2100 × 150, which is below the preview threshold:
    // the photo's own size still decides.
    auto smaller = resolve_preview(wide.string(), false, 1920, cache, kNoTrim);
    ASSERT_TRUE(smaller) << smaller.error().message;
    ASSERT_TRUE(smaller->is_preview);
    auto small_size = image_header_size(smaller->path);
    ASSERT_TRUE(small_size);
    // 600 × 1920 / 8400 = 137.1, rounded to 137.
    EXPECT_EQ(*small_size, (std::pair<std::uint32_t, std::uint32_t>{1920, 137}));
    fs::remove(smaller->path);
    // The counter also includes previews made earlier in this process, so only its change across
    // the next call says anything.
    const auto generated = previews_generated();
    auto again = resolve_preview(wide.string(), false, 2560, cache, kNoTrim);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->path, made->path);
    EXPECT_EQ(previews_generated(), generated) << "answered from the cache";

    // The photo changes: a new preview, and the old one is purged.
    set_mtime(wide, 1'700'000'100);
    // The name carries the modification second, so the new time leads to a different path and the
    // cached file no longer answers for the photo.
    auto remade = resolve_preview(wide.string(), false, 2560, cache, kNoTrim);
    ASSERT_TRUE(remade);
    EXPECT_NE(remade->path, made->path);
    EXPECT_FALSE(fs::exists(made->path));
    EXPECT_EQ(files_in(cache.dir()), 1u);

    // A TIFF the web view cannot show: a JPEG at its own size even though it needs no shrinking.
    const auto tiff = dir.path / "small.tif";
    save_tiff(tiff, mt::picture(900, 600));
    auto jpeg = resolve_preview(tiff.string(), false, 2560, cache, kNoTrim);
    ASSERT_TRUE(jpeg) << jpeg.error().message;
    EXPECT_TRUE(jpeg->is_preview);
    auto tsize = image_header_size(jpeg->path);
    ASSERT_TRUE(tsize);
    EXPECT_EQ(*tsize, (std::pair<std::uint32_t, std::uint32_t>{900, 600}));

    auto missing = resolve_preview((dir.path / "gone.jpg").string(), false, std::nullopt, cache, kNoTrim);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "original not found");
}

TEST(DisplayPreview, OnlyANameThatSaysTheBytesFormatPassesAsItIs) {
    mt::TempDir dir;
    PreviewCache cache(dir.path / "previews");
    // The name and the real format are set independently; `size` is read only for rows that expect
    // a preview.
    struct Case {
        const char* name;
        bool png;  // else JPEG bytes
        std::uint32_t w, h;
        bool is_preview;
        std::pair<std::uint32_t, std::uint32_t> size;  // of the preview
    } cases[] = {
        {"big_png.jpg", true, 2600, 1000, true, {1920, 738}},   // large enough for a preview
        {"small_png.jpg", true, 1200, 900, true, {1200, 900}},  // a JPEG at its own size
        {"small.png", true, 1200, 900, false, {}},
        {"upper.JPG", false, 1200, 900, false, {}},
        {"jpeg_as.png", false, 1200, 900, true, {1200, 900}},
    };
    for (const auto& c : cases) {
        const auto photo = dir.path / c.name;
        if (c.png) mt::write_png(photo, mt::picture(c.w, c.h));
        else mt::write(photo, mt::jpeg_bytes(mt::picture(c.w, c.h)));
        auto r = resolve_preview(photo.string(), false, 1920, cache, kNoTrim);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_EQ(r->is_preview, c.is_preview) << c.name;
        // A direct pass must hand back the photo's own path, and there is no generated file to
        // inspect.
        if (!c.is_preview) {
            EXPECT_EQ(r->path, photo.string()) << c.name;
            continue;
        }
        // Checks the bytes rather than the name: previews are JPEG even when the source held PNG
        // data.
        EXPECT_EQ(sniff_image_format(mt::bytes_of(mt::read(r->path))), "jpeg") << c.name;
        EXPECT_EQ(image_header_size(r->path), std::optional(c.size)) << c.name;
    }
}

TEST(DisplayPreview, ConcurrentRequestsForOnePhotoMakeOnePreview) {
    mt::TempDir dir;
    PreviewCache cache(dir.path / "previews");
    const auto tiff = dir.path / "big.tif";
    save_tiff(tiff, mt::picture(3000, 1000));
    const auto before = previews_generated();
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own element without a lock and the
    // vector never reallocates under them.
    std::vector<qm::Result<qm::PreviewImage>> answers(4);
    // `i` is captured by value because the loop goes on changing it. Odd and even threads pass
    // different second arguments, and both kinds must end up sharing one preview.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { answers[i] = resolve_preview(tiff.string(), i % 2 == 1, 1920, cache, kNoTrim); });
    for (auto& t : threads) t.join();
    for (const auto& a : answers) {
        ASSERT_TRUE(a) << a.error().message;
        EXPECT_EQ(a->path, answers[0]->path);
    }
    EXPECT_EQ(previews_generated() - before, 1u);
    EXPECT_EQ(files_in(cache.dir()), 1u) << "no temp file is left or counted";
}

TEST(PreviewCache, PurgeKeepsOddNamesRemovalAndTrim) {
    mt::TempDir dir;
    PreviewCache cache(dir.path / "previews");
    const std::string photo = (dir.path / "gone.jpg").string();
    const std::string key = preview_key(photo);
    // Two well-formed names for this photo, one with `x` in place of the time, and one under
    // another key. The purge takes the first two, leaving two files; removal by photo then takes
    // the `x` one as well.
    for (const auto& name : {fmt::format("p_{}_100_1920.jpg", key), fmt::format("p_{}_200_2560.jpg", key),
                             fmt::format("p_{}_x_1920.jpg", key), std::string("p_000000000000_100_1920.jpg")})
        mt::write(cache.dir() / name, "jpeg");
    cache.purge_stale_previews(photo);  // the photo is gone: every numbered one of it goes
    EXPECT_EQ(files_in(cache.dir()), 2u);
    EXPECT_TRUE(fs::exists(cache.dir() / fmt::format("p_{}_x_1920.jpg", key)));
    EXPECT_EQ(cache.remove_photo_previews(photo), 1u);
    EXPECT_EQ(files_in(cache.dir()), 1u);

    // Trim: 10 files of 100 bytes, limit 500 → oldest go until at most 400 remain.
    for (int i = 0; i < 10; ++i) {
        const auto p = cache.dir() / fmt::format("t{}.jpg", i);
        mt::write(p, std::string(100, 'x'));
        // Rising times make t0 the oldest and t9 the newest, which fixes the order of deletion.
        set_mtime(p, 1'000'000 + i);
    }
    mt::write(cache.dir() / "keep.JPG", std::string(5000, 'x'));  // not ".jpg": neither counted nor deleted
    EXPECT_EQ(cache.trim(1004), 0u) << "total (1004 with the odd one of 4) at the limit";
    // Six deletions bring 1004 bytes down to 404, still above 400, so a seventh is needed and 304
    // remain: t7 to t9 and the 4-byte file, which was written just now and is therefore the
    // newest.
    EXPECT_EQ(cache.trim(500), 7u);
    EXPECT_FALSE(fs::exists(cache.dir() / "t6.jpg"));
    EXPECT_TRUE(fs::exists(cache.dir() / "t7.jpg"));
    EXPECT_TRUE(fs::exists(cache.dir() / "keep.JPG"));
}

TEST(JpegChain, CmykGoesThroughTheSecondDecoderAndBothFailuresAreNamed) {
    mt::TempDir dir;
    const auto cmyk = dir.path / "cmyk.jpg";
    const std::string cmd = fmt::format("convert -size 64x48 xc:'rgb(200,30,30)' -colorspace CMYK '{}' 2>/dev/null",
                                        cmyk.string());
    // The skip leaves the whole test, so the broken and truncated cases below also run only where
    // `convert` works.
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "ImageMagick is not installed";
    const std::string bytes = mt::read(cmyk);
    auto decoded = decode_rgb_by_format(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->width, 64u);
    // One flat colour fills the picture, so the first pixel speaks for all. The bounds are loose
    // because CMYK conversion and JPEG compression shift 200 and 30 a little.
    EXPECT_GT(decoded->pixels[0], 150) << "red stays red";
    EXPECT_LT(decoded->pixels[1], 90);

    // Starts with JPEG markers, but the segment length that follows reads 0x1313 = 4883, far more
    // than the 200 bytes present.
    std::string broken = "\xFF\xD8\xFF\xE0";
    broken += std::string(200, '\x13');
    auto both = decode_rgb_by_format(std::span(reinterpret_cast<const std::uint8_t*>(broken.data()), broken.size()));
    ASSERT_FALSE(both);
    // The two texts differ in punctuation, a full-width bracket against a colon, so the pair of
    // checks shows that both decoders' messages are present and in order.
    EXPECT_TRUE(both.error().message.starts_with("图片解码失败（")) << both.error().message;
    EXPECT_NE(both.error().message.find(" / 图片解码失败: "), std::string::npos) << both.error().message;

    // Noise makes the compressed data much larger than the headers, so cutting the file in half
    // leaves a readable header and a picture that ends early.
    std::string truncated = mt::jpeg_bytes(mt::picture(256, 256));
    truncated.resize(truncated.size() / 2);
    EXPECT_FALSE(decode_rgb_by_format(std::span(reinterpret_cast<const std::uint8_t*>(truncated.data()), truncated.size())))
        << "a truncated JPEG is no grey half-picture";
}

}  // namespace preview_test
