#include <fstream>

#include <gtest/gtest.h>

#include "common/indexing_fixture.hpp"
#include "common/open_watch.hpp"
#include "media/embed_decode.hpp"
#include "media/decode/image_decoder.hpp"
#include "core/photo_key.hpp"

namespace {

namespace fs = std::filesystem;

using namespace qm::media;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Mean red-minus-green over the top quarter rows: the generated picture's top rows are
// red-tinted, so this is high unless the picture was turned upside down.
double top_tint(const DecodedPhoto& d) {
    double sum = 0;
    for (std::uint32_t y = 0; y < kEmbedInputSide / 4; ++y)
        for (std::uint32_t x = 0; x < kEmbedInputSide; ++x) {
            const auto* p = &d.pixels[(y * kEmbedInputSide + x) * 3];
            sum += static_cast<double>(p[0]) - p[1];
        }
    return sum / (kEmbedInputSide / 4 * kEmbedInputSide);
}

TEST(EmbedDecode, PhotoToModelInputWithMetadata) {
    it::TempDir dir;
    const auto p = dir.path / "IMG_20230501_123456.jpg";
    it::write_photo(p, 1024, 768,
                    {{"Exif.Image.Make", "SONY"},
                     {"Exif.Image.Model", "ILCE-7M3"},
                     {"Exif.Photo.DateTimeOriginal", "2022:07:08 09:10:11"}});
    ASSERT_GE(fs::file_size(p), 51'200u);
    auto d = decode_for_embed(p);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->file.image_id, qm::core::photo_key(p.string()));
    EXPECT_EQ(d->pixels.size(), kEmbedPixelBytes);
    EXPECT_EQ(d->meta.camera, "SONY ILCE-7M3");
    EXPECT_EQ(d->meta.width, 1024);
    EXPECT_EQ(d->meta.height, 768);
    EXPECT_GT(d->file.mtime, 0);
    EXPECT_EQ(d->meta.datetime, "2022-07-08 09:10:11");
    EXPECT_EQ(d->file.file_size, static_cast<std::int64_t>(fs::file_size(p)));
    EXPECT_EQ(d->file.content_hash.size(), 32u);
}

// A photo whose EXIF states 0 × 0 is stored with its decoded size, with or
// without a thumbnail (it was stored 0 × 0 and shown with a 0 × 0 display size).
TEST(EmbedDecode, AnExifSizeOfZeroGivesThePhotosOwnSize) {
    it::TempDir dir;
    const auto p = dir.path / "zero-size.jpg";
    it::write_photo(p, 1024, 768,
                    {{"Exif.Image.Make", "Canon"},
                     {"Exif.Photo.PixelXDimension", "0"},
                     {"Exif.Photo.PixelYDimension", "0"}});
    auto d = decode_for_embed(p);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->meta.camera, "Canon") << "the EXIF data was read";
    EXPECT_EQ(d->meta.width, 1024);
    EXPECT_EQ(d->meta.height, 768);
    const auto thumb = dir.path / "thumb.jpg";
    it::write_photo(thumb, 400, 300);
    auto t = decode_for_embed(p, thumb);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->meta.width, 1024);
    EXPECT_EQ(t->meta.height, 768);
}

TEST(EmbedDecode, OrientationAppliedOnceWithOrWithoutThumbnail) {
    it::TempDir dir;
    const auto upright = dir.path / "upright.jpg";
    const auto turned = dir.path / "turned.jpg";
    it::write_photo(upright, 1024, 768);
    it::write_photo(turned, 1024, 768, {{"Exif.Image.Orientation", "3"}});  // 180°
    auto a = decode_for_embed(upright);
    auto b = decode_for_embed(turned);
    ASSERT_TRUE(a && b);
    EXPECT_GT(top_tint(*a), top_tint(*b) + 30) << "the 180° turn must move the red-tinted rows down";

    // A thumbnail (already upright) is decoded instead; the fingerprint stays that of the photo.
    const auto thumb = dir.path / "thumb.jpg";
    it::write_photo(thumb, 400, 300, {}, 7);
    auto c = decode_for_embed(turned, thumb);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->file.content_hash, b->file.content_hash);
    EXPECT_NE(c->pixels, b->pixels);
    EXPECT_EQ(c->meta.width, 1024);
    EXPECT_EQ(c->file.file_size, b->file.file_size) << "the photo's size, not the thumbnail's";
    auto missing_thumb = decode_for_embed(turned, dir.path / "nope.jpg");
    ASSERT_TRUE(missing_thumb);
    EXPECT_EQ(missing_thumb->pixels, b->pixels);
}

// A thumbnail made before the photo was saved over shows the old picture: the model must see the
// new one, or a search finds the photo by what it no longer shows.
TEST(EmbedDecode, AThumbnailOlderThanThePhotoIsPassedOver) {
    it::TempDir dir;
    const auto photo = dir.path / "edited.jpg";
    const auto thumb = dir.path / "thumb.jpg";
    it::write_photo(thumb, 400, 300, {}, 7);
    it::write_photo(photo, 1024, 768);
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(thumb, now - std::chrono::minutes(10));
    fs::last_write_time(photo, now - std::chrono::minutes(1));
    auto alone = decode_for_embed(photo);
    auto with_old_thumb = decode_for_embed(photo, thumb);
    ASSERT_TRUE(alone && with_old_thumb);
    EXPECT_EQ(with_old_thumb->pixels, alone->pixels);
}

// Decoding for the model opens the photo once and its thumbnail, when there is one, once: the
// look that tells whether the thumbnail is current is made on the bytes its decode reads.
TEST(EmbedDecode, OpensThePhotoAndItsThumbnailOnceEach) {
    struct Case {
        const char* name;
        bool thumbnail;
        int thumbnail_newer_by_minutes;  // than the photo
        int photo_opens, thumbnail_opens;
    };
    const Case cases[] = {
        {"no thumbnail", false, 0, 1, 0},
        {"current thumbnail", true, 10, 1, 1},
        {"thumbnail older than the photo", true, -10, 1, 1},
    };
    for (const auto& c : cases) {
        it::TempDir dir;
        const auto photo = dir.path / "photo.jpg";
        const auto thumb = dir.path / "thumb.jpg";
        it::write_photo(photo, 1024, 768, {{"Exif.Image.Make", "SONY"}});
        if (c.thumbnail) {
            it::write_photo(thumb, 400, 300, {}, 7);
            fs::last_write_time(thumb, fs::last_write_time(photo) + std::chrono::minutes(c.thumbnail_newer_by_minutes));
        }
        qm_test::OpenWatch watch(dir.path);
        ASSERT_TRUE(watch.ok());
        auto decoded = decode_for_embed(photo, thumb);
        ASSERT_TRUE(decoded) << c.name;
        const auto opens = watch.take();
        EXPECT_EQ(opens.contains("photo.jpg") ? opens.at("photo.jpg") : 0, c.photo_opens) << c.name;
        EXPECT_EQ(opens.contains("thumb.jpg") ? opens.at("thumb.jpg") : 0, c.thumbnail_opens) << c.name;
    }
}

TEST(EmbedDecode, BadFilesAreRefusedWithAReason) {
    it::TempDir dir;
    it::write_photo(dir.path / "good.jpg", 1024, 768);
    const std::string good = slurp(dir.path / "good.jpg");
    it::write_file(dir.path / "empty.jpg", "");
    it::write_file(dir.path / "truncated.jpg", good.substr(0, 600));
    it::write_file(dir.path / "text.jpg", std::string(60'000, 'z'));
    it::write_file(dir.path / "zeros.png", std::string(60'000, '\0'));
    for (const char* name : {"empty.jpg", "truncated.jpg", "text.jpg", "zeros.png"}) {
        const auto p = dir.path / name;
        auto d = decode_for_embed(p);
        ASSERT_FALSE(d) << name;
        EXPECT_EQ(d.error().message, p.string()) << name;
    }
    auto missing = decode_for_embed(dir.path / "gone.jpg");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("Failed to read ")) << missing.error().message;

    // A JPEG named .png is decoded by its content.
    it::write_file(dir.path / "mislabelled.png", good);
    auto mislabelled = decode_for_embed(dir.path / "mislabelled.png");
    ASSERT_TRUE(mislabelled) << mislabelled.error().message;
    EXPECT_EQ(mislabelled->meta.width, 1024);

    auto batch = decode_batch({(dir.path / "good.jpg").string(), (dir.path / "text.jpg").string(),
                               (dir.path / "gone.jpg").string()},
                              false);
    ASSERT_EQ(batch.decoded.size(), 1u);
    EXPECT_EQ(batch.decoded[0].file.path, (dir.path / "good.jpg").string());
    EXPECT_EQ(batch.failed.size(), 2u);
}

}  // namespace
