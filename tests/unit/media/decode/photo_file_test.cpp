#include <dlfcn.h>

#include <atomic>

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>
#include <vips/vips.h>

#include "common/indexing_fixture.hpp"
#include "media/embed_decode.hpp"
#include "media/decode/image_decoder_internal.hpp"
#include "media/decode/photo_file.hpp"
#include "media/decode/photo_metadata.hpp"
#include "media/thumbnails/blurhash_cache.hpp"
#include "media/thumbnails/thumbnail_task.hpp"

// Every EXIF parse of the product reads bytes in memory through this one entry; defined here it
// wins over exiv2's own for the whole test binary, counts and hands on.
namespace {
std::atomic<int> g_exif_parses{0};
}  // namespace
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Exiv2::Image::AutoPtr Exiv2::ImageFactory::open(const Exiv2::byte* data, long size) {
    ++g_exif_parses;
    using Open = Exiv2::Image::AutoPtr (*)(const Exiv2::byte*, long);
    static auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "_ZN5Exiv212ImageFactory4openEPKhl"));
    return real(data, size);
}
#pragma GCC diagnostic pop

namespace {

namespace fs = std::filesystem;
using namespace qm::media;

// A photo's EXIF is parsed once on the indexing road: the thumbnail task's parse serves the
// embed decode that follows; a photo written over in between is parsed again.
TEST(PhotoFile, TheNextReaderOfAnUnchangedPhotoTakesItsParse) {
    it::TempDir dir;
    const auto photo = dir.path / "camera.jpg";
    const auto thumb = dir.path / "thumb.jpg";
    it::write_photo(photo, 1024, 768,
                    {{"Exif.Image.Make", "SONY"}, {"Exif.Image.Model", "ILCE-7M3"}, {"Exif.Image.Orientation", "6"}});
    BlurhashCache hashes(fs::path(), 4);
    const int before = g_exif_parses;
    ASSERT_TRUE(run_thumbnail_task(photo.string(), thumb.string(), false, std::nullopt, hashes));
    auto decoded = decode_for_embed(photo, thumb);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->meta.camera, "SONY ILCE-7M3");
    EXPECT_EQ(g_exif_parses - before, 1) << "one parse on the way from the photo to its vector";

    it::write_photo(photo, 1024, 768, {{"Exif.Image.Make", "Canon"}}, 2);
    PhotoFile again(photo.string());
    EXPECT_NE(again.exif_meta().camera, "SONY ILCE-7M3") << "the photo was written over: parsed anew";
    EXPECT_EQ(again.exif().orientation, std::nullopt);
    EXPECT_EQ(g_exif_parses - before, 2);
}

// One open and one parse must answer what the separate file readers answer, photo by photo.
TEST(PhotoFile, AnswersWhatTheSeparateReadersAnswer) {
    it::TempDir dir;
    struct Case {
        std::string name;
        std::uint32_t w, h;
        std::map<std::string, std::string> exif;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"camera.jpg", 1024, 768, {{"Exif.Image.Make", "SONY"}, {"Exif.Photo.DateTimeOriginal", "2022:07:08 09:10:11"}},
         "EXIF in the head"},
        {"turned.jpg", 1200, 800, {{"Exif.Image.Orientation", "6"}}, "orientation applied once"},
        {"plain.jpg", 1600, 1200, {}, "no Exif segment: nothing parsed"},
    };
    for (const auto& c : cases) {
        const auto p = dir.path / c.name;
        it::write_photo(p, c.w, c.h, c.exif);
        PhotoFile file(p.string());
        ASSERT_TRUE(file.open_error().empty()) << c.why;
        EXPECT_EQ(file.size(), fs::file_size(p)) << c.why;
        EXPECT_EQ(file.mtime(), file_mtime_seconds(p.string())) << c.why;
        const ExifMeta a = file.exif_meta(), b = read_exif_meta(p.string());
        EXPECT_EQ(a.timestamp, b.timestamp) << c.why;
        EXPECT_EQ(a.camera, b.camera) << c.why;
        EXPECT_EQ(file.exif().orientation, read_exif_orientation(p)) << c.why;
        EXPECT_EQ(file.exif().data == nullptr, c.exif.empty()) << c.why;
        EXPECT_EQ(file.header_size(), std::pair(c.w, c.h)) << c.why;
        auto mine = file.decode_oriented(kEmbedDecodeBound);
        auto theirs = decode_file_oriented(p, kEmbedDecodeBound);
        ASSERT_TRUE(mine && theirs) << c.why;
        EXPECT_EQ(mine->width, theirs->width) << c.why;
        EXPECT_EQ(mine->height, theirs->height) << c.why;
        EXPECT_TRUE(mine->pixels == theirs->pixels) << c.why << ": the same loader on the same bytes";
    }
}

TEST(PhotoFile, BytesAndRangesComeFromTheOneReadAndEndAtTheFileEnd) {
    it::TempDir dir;
    const auto p = dir.path / "bytes.bin";
    std::string bytes(200'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    it::write_file(p, bytes);
    PhotoFile file(p.string());
    const auto head = file.head(10);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->size(), 10u);
    EXPECT_EQ(file.range(199'990, 64).size(), 10u) << "a range past the end is cut there";
    EXPECT_EQ(file.range(300'000, 8).size(), 0u);
    auto all = file.all();
    ASSERT_TRUE(all);
    EXPECT_EQ(std::string(all->begin(), all->end()), bytes);
    EXPECT_EQ(file.head(1'000'000)->size(), bytes.size()) << "a head longer than the file is the file";
    const auto mid = file.range(1000, 5);
    EXPECT_EQ(std::string(mid.begin(), mid.end()), bytes.substr(1000, 5));
}

// The fingerprint is stored with each photo and compared with a moved file's at the next start:
// the same bytes must give the very same text, whatever reads them. The values are MD5 of the
// size (8 bytes, little-endian), the first 64 KiB and, above 128 KiB, the last 64 KiB, worked
// out beside the code.
TEST(PhotoFile, TheContentFingerprintKeepsItsStoredForm) {
    it::TempDir dir;
    const struct {
        std::size_t size;
        const char* fingerprint;
        const char* why;
    } cases[] = {
        {300'000, "36a6b7ab5f02924b66e6f4a4561d79ad", "head and tail"},
        {100'000, "962691989d5f95306000d9fb665339e6", "under 128 KiB: the head only"},
        {50, "52387bc0353aefe4e1a7bf1159eec989", "shorter than the head: the whole file"},
        {0, "7dea362b3fac8e00956a4952a3d4f474", "empty: the size alone"},
    };
    for (const auto& c : cases) {
        std::string bytes(c.size, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
        const auto p = dir.path / ("f" + std::to_string(c.size));
        it::write_file(p, bytes);
        PhotoFile file(p.string());
        EXPECT_EQ(file.content_fingerprint(), c.fingerprint) << c.why;
        PhotoFile whole(p.string());
        ASSERT_TRUE(whole.all()) << c.why;
        EXPECT_EQ(whole.content_fingerprint(), c.fingerprint) << c.why << ": after the whole file was read";
    }
    // The middle is not part of it: two files that differ only there are taken for the same.
    std::string a(300'000, 'a'), b = a;
    b[150'000] = 'b';
    it::write_file(dir.path / "a.bin", a);
    it::write_file(dir.path / "b.bin", b);
    EXPECT_EQ(PhotoFile((dir.path / "a.bin").string()).content_fingerprint(),
              PhotoFile((dir.path / "b.bin").string()).content_fingerprint());
    b[299'999] = 'c';
    it::write_file(dir.path / "b.bin", b);
    EXPECT_NE(PhotoFile((dir.path / "a.bin").string()).content_fingerprint(),
              PhotoFile((dir.path / "b.bin").string()).content_fingerprint());
}

// One reader of a header's stated size, for a path or a file already open: a JPEG's frame
// header, another format's through libvips over the bytes held.
TEST(PhotoFile, TheStatedSizeOfEachFormatFromTheHeader) {
    it::TempDir dir;
    const auto jpeg = dir.path / "a.jpg";
    it::write_photo(jpeg, 1200, 800);
    const auto png = dir.path / "a.png";
    init_image_codecs();
    const auto pixels = it::picture(640, 480);
    VipsImage* image = vips_image_new_from_memory(pixels.pixels.data(), pixels.pixels.size(), 640, 480, 3,
                                                  VIPS_FORMAT_UCHAR);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(vips_pngsave(image, png.c_str(), nullptr), 0);
    g_object_unref(image);
    ASSERT_GE(fs::file_size(png), 51'200u);
    it::write_file(dir.path / "junk.jpg", std::string(60'000, 'j'));
    const struct {
        fs::path path;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    } cases[] = {
        {jpeg, std::pair(1200u, 800u)},
        {png, std::pair(640u, 480u)},
        {dir.path / "junk.jpg", std::nullopt},
        {dir.path / "gone.jpg", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(image_header_size(c.path), c.size) << c.path;
        EXPECT_EQ(PhotoFile(c.path.string()).header_size(), c.size) << c.path;
    }
}

TEST(PhotoFile, AMissingOrBrokenFileAnswersErrorsAndNothingElse) {
    it::TempDir dir;
    PhotoFile missing((dir.path / "gone.jpg").string());
    EXPECT_FALSE(missing.open_error().empty());
    EXPECT_FALSE(missing.size());
    EXPECT_FALSE(missing.head(16));
    EXPECT_FALSE(missing.all());
    EXPECT_FALSE(missing.header_size());
    EXPECT_EQ(missing.exif().data, nullptr);
    EXPECT_FALSE(missing.decode_oriented(kEmbedDecodeBound));

    const auto zeros = dir.path / "zeros.jpg";
    it::write_file(zeros, std::string(60'000, '\0'));
    PhotoFile broken(zeros.string());
    EXPECT_FALSE(broken.decode_oriented(kEmbedDecodeBound)) << "an all-zero copy is refused by the guard";
    EXPECT_EQ(broken.exif().data, nullptr);
}

}  // namespace
