// Rotating photo files: the orientation composition checked by pixels for all eight values,
// the in-place entry rewrite in both byte orders, the added entry, PNG by pixels with its alpha,
// refusals, and hostile JPEG structures.
#include "media/decode/photo_rotation.hpp"

#include <png.h>
#include <sys/stat.h>

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>

#include "common/indexing_fixture.hpp"
#include "unit/media/media_fixture.hpp"

using namespace qm::media;
namespace fs = std::filesystem;

namespace {

using mt::bytes_of;
using mt::read;

// Existing metadata is read first so that writing keeps the other entries. The byte order must be
// set before writeMetadata, which encodes the EXIF block with it.
void set_orientation_entry(const fs::path& p, std::uint16_t value, Exiv2::ByteOrder order = Exiv2::littleEndian) {
    auto image = Exiv2::ImageFactory::open(p.string());
    image->readMetadata();
    image->exifData()["Exif.Image.Orientation"] = value;
    image->setByteOrder(order);
    image->writeMetadata();
}

// A 3 × 2 picture whose six pixels all differ.
DecodedRgb six_pixel_picture() {
    DecodedRgb img;
    img.width = 3;
    img.height = 2;
    // Pixel i is (40i, i, 7), from (0, 0, 7) to (200, 5, 7), so a pixel that lands in the wrong
    // place changes the bytes.
    for (int i = 0; i < 6; ++i) img.pixels.insert(img.pixels.end(), {std::uint8_t(i * 40), std::uint8_t(i), 7});
    return img;
}

// The picture is taken by value, so the caller's copy stays as it was and calls can be nested to
// apply one orientation after another.
DecodedRgb shown_as(DecodedRgb img, std::uint32_t o) {
    apply_exif_orientation(o, img);
    return img;
}

// The sizes are compared too, because a 3 × 2 and a 2 × 3 picture both hold 18 bytes.
bool same_pixels(const DecodedRgb& a, const DecodedRgb& b) {
    return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

}  // namespace

TEST(PhotoRotation, NewOrientationShowsThePictureTurnedForAllEightValues) {
    const DecodedRgb stored = six_pixel_picture();
    for (std::uint32_t o = 1; o <= 8; ++o) {
        for (auto [turn, quarter] : {std::pair{TurnDirection::right, 6u}, std::pair{TurnDirection::left, 8u}}) {
            // The reference applies the stored orientation and then a separate quarter turn (6
            // clockwise, 8 counter-clockwise). The single value from turned_orientation must give
            // the same pixels: 6 turned right is two quarter turns, which is 3.
            const DecodedRgb reference = shown_as(shown_as(stored, o), quarter);
            EXPECT_TRUE(same_pixels(shown_as(stored, turned_orientation(o, turn)), reference))
                << "orientation " << o << (turn == TurnDirection::right ? " right" : " left");
        }
    }
    // Both sides of the valid range 1 to 8 are tried: 0 and 9 are treated as 1, so a right turn
    // gives 6 and a left turn gives 8.
    EXPECT_EQ(turned_orientation(0, TurnDirection::right), 6) << "out of range counts as upright";
    EXPECT_EQ(turned_orientation(9, TurnDirection::left), 8);
    EXPECT_TRUE(turn_direction("left"));
    for (const char* bad : {"Left", "up", ""}) EXPECT_FALSE(turn_direction(bad)) << bad;
}

TEST(PhotoRotation, JpegOrientationIsRewrittenInPlaceInBothByteOrders) {
    it::TempDir dir;
    for (auto order : {Exiv2::littleEndian, Exiv2::bigEndian}) {
        const fs::path p = dir / (order == Exiv2::littleEndian ? "le.jpg" : "be.jpg");
        it::write_photo(p, 320, 240);
        // The entry has to exist with value 1 before the rotation, otherwise the file would grow
        // by a new entry and the size and byte comparisons below would fail.
        set_orientation_entry(p, 1, order);
        ::chmod(p.c_str(), 0640);
        const std::string before = read(p);
        const auto entry = find_orientation_entry(bytes_of(before));
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->little_endian, order == Exiv2::littleEndian);

        ASSERT_TRUE(rotate_photo_file(p, TurnDirection::right));
        const std::string after = read(p);
        ASSERT_EQ(after.size(), before.size());
        // The value is a 16-bit number, so 1 to 6 changes 01 00 to 06 00 in little-endian and 00
        // 01 to 00 06 in big-endian: one byte either way, at a different place.
        std::size_t differing = 0;
        for (std::size_t i = 0; i < after.size(); ++i) differing += after[i] != before[i];
        EXPECT_EQ(differing, 1u) << "only the value byte of 1 -> 6";
        EXPECT_EQ(find_orientation_entry(bytes_of(after))->value, 6);
        EXPECT_EQ(read_exif_orientation(p), 6u);
        struct stat st {};
        ::stat(p.c_str(), &st);
        // A rewrite that puts a new file in place of the old one has to carry the permissions
        // over, or 0640 could be lost.
        EXPECT_EQ(st.st_mode & 0777, 0640u) << "mode kept";

        // One right turn is already done, so three more complete the circle: 6 to 3, 3 to 8, 8 to
        // 1.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(rotate_photo_file(p, TurnDirection::right));
        EXPECT_EQ(read(p), before) << "four turns restore the file byte for byte";
    }
    for (const auto& e : fs::directory_iterator(dir.path))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "no temp file left: " << e.path();
}

TEST(PhotoRotation, JpegWithoutAnEntryGetsOneAndKeepsItsPixels) {
    it::TempDir dir;
    const fs::path plain = dir / "plain.jpg";
    it::write_photo(plain, 320, 240);
    const auto pixels = decode_rgb_by_format(bytes_of(read(plain)));
    ASSERT_TRUE(rotate_photo_file(plain, TurnDirection::left));
    // With no entry the picture counts as upright, so a left turn has to store 8.
    EXPECT_EQ(read_exif_orientation(plain), 8u);
    // This comparison relies on decode_rgb_by_format giving the stored pixels without applying the
    // tag; applying 8 would swap 320 × 240 to 240 × 320.
    const auto after = decode_rgb_by_format(bytes_of(read(plain)));
    ASSERT_TRUE(pixels && after);
    EXPECT_TRUE(same_pixels(*pixels, *after)) << "no re-encode";

    // Here the file is given a Make entry first, so the orientation has to be added next to
    // metadata that is already there.
    const fs::path with_exif = dir / "camera.jpg";
    it::write_photo(with_exif, 320, 240, {{"Exif.Image.Make", "Fuji"}});
    ASSERT_TRUE(rotate_photo_file(with_exif, TurnDirection::right));
    EXPECT_EQ(read_exif_orientation(with_exif), 6u);
}

TEST(PhotoRotation, RefusalsAndHostileFilesLeaveTheFileUntouched) {
    it::TempDir dir;
    // error_has is searched for as a substring of the message, so a case can name just the telling
    // part of it.
    struct Case { const char* name; std::string bytes; const char* why; const char* error_has = ""; };
    // The explicit length 20 keeps the embedded zero bytes, and the literal is split before "Exif"
    // because E would be read as another hex digit of \x10. The segment length 16 is correct; only
    // the little-endian directory offset 0x0FFFFFF0 points far outside the 22-byte file.
    std::string bad_ifd = std::string("\xFF\xD8\xFF\xE1\x00\x10" "Exif\0\0" "II*\0\xF0\xFF\xFF\x0F", 20) + "\xFF\xD9";
    // The segment claims 0xFFF0 = 65,520 bytes while the whole file has 16.
    std::string bad_length = std::string("\xFF\xD8\xFF\xE1\xFF\xF0" "Exif\0\0" "II*\0", 16);
    // A frame header stating 20,000 × 20,000 pixels, over the decoder's cap.
    std::string huge = std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x4E\x20\x4E\x20\x03"
                                   "\x01\x22\x00\x02\x11\x01\x03\x11\x01\xFF\xD9", 23) + std::string(60'000, '\0');
    // The frame header in huge is well formed, its length 0x11 = 17 covering the length field,
    // precision, both sizes, the component count and three components of three bytes, so what is
    // left to refuse is the size 0x4E20 = 20,000 per side.
    const Case cases[] = {
        {"fake.jpg", std::string(60'000, 'x'), "does not start like a JPEG", "Not a valid JPEG file"},
        {"bad_ifd.jpg", bad_ifd, "IFD offset past the segment, no frame"},
        {"bad_length.jpg", bad_length, "segment longer than the file"},
        {"empty.jpg", "", "zero bytes"},
        {"huge.jpg", huge, "over the pixel cap", "image too large (20000x20000)"},
        {"photo.heic", std::string(60'000, 'h'), "HEIF display ignores EXIF orientation"},
        {"anim.gif", std::string(60'000, 'g'), "no lossless writer"},
        {"raw.cr2", std::string(60'000, 'r'), "RAW"},
    };
    for (const auto& c : cases) {
        const fs::path p = dir / c.name;
        it::write_file(p, c.bytes);
        const auto r = rotate_photo_file(p, TurnDirection::right);
        // This stops the test if a rotation succeeds, since the next line reads the error that
        // only a failed result holds.
        ASSERT_FALSE(r) << c.why;
        EXPECT_NE(r.error().message.find(c.error_has), std::string::npos) << c.why << ": " << r.error().message;
        EXPECT_EQ(read(p), c.bytes) << c.why;
        // The entry finder also gets the raw bytes directly, so it must itself cope with the bad
        // offset and the overlong segment.
        EXPECT_FALSE(find_orientation_entry(bytes_of(c.bytes))) << c.why;
    }
}

TEST(PhotoRotation, PngIsTurnedByPixelsWithItsAlphaAndMetadata) {
    it::TempDir dir;
    const fs::path p = dir / "shot.png";
    // 3 × 2 RGBA, every pixel its own colour and alpha.
    std::vector<std::uint8_t> rgba;
    // Alpha runs from 250 down to 100, so a dropped, flattened or misplaced alpha channel shows up
    // in the byte comparison.
    for (int i = 0; i < 6; ++i) rgba.insert(rgba.end(), {std::uint8_t(i * 40), std::uint8_t(i), 7, std::uint8_t(250 - i * 30)});
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = 3;
    img.height = 2;
    img.format = PNG_FORMAT_RGBA;
    ASSERT_TRUE(png_image_write_to_file(&img, p.c_str(), 0, rgba.data(), 0, nullptr));
    {
        // The block closes the Exiv2 image before the rotation. The Artist entry gives the test
        // metadata that must survive the rewriting of the pixels.
        auto image = Exiv2::ImageFactory::open(p.string());
        image->readMetadata();
        image->exifData()["Exif.Image.Artist"] = "Someone";
        image->writeMetadata();
    }
    ASSERT_TRUE(rotate_photo_file(p, TurnDirection::left));

    png_image back{};
    back.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&back, p.c_str()));
    // The format is set after the header is read, because that call fills in the file's own
    // format, and before the buffer size is computed from it.
    back.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> got(PNG_IMAGE_SIZE(back));
    ASSERT_TRUE(png_image_finish_read(&back, nullptr, got.data(), 0, nullptr));
    std::uint32_t w = 3, h = 2;
    // The expected picture comes from turning the source buffer itself; w and h are updated with
    // it, from 3 × 2 to 2 × 3.
    apply_exif_orientation(8, rgba, w, h);
    EXPECT_EQ(back.width, w);
    EXPECT_EQ(back.height, h);
    EXPECT_EQ(got, rgba) << "counter-clockwise, alpha kept";
    auto meta = Exiv2::ImageFactory::open(p.string());
    meta->readMetadata();
    EXPECT_EQ(meta->exifData()["Exif.Image.Artist"].toString(), "Someone");
}
