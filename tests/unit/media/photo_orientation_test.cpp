// A photo shot in portrait shows upright on every road (thumbnail, indexing decode, preview and
// tiny-image decode) for all eight orientations and for each kind of file that carries the tag.
#include <fmt/format.h>
#include <vips/vips.h>

#include "media/blurhash_cache.hpp"
#include "media/image_decoder.hpp"
#include "media/thumbnail_task.hpp"
#include "unit/media/media_fixture.hpp"

namespace {

using namespace qm::media;
using mt::bytes_of;

// The picture as the photographer saw it: grey, a white block top left, a red block top right.
// Its corners tell all eight orientations apart.
DecodedRgb upright(std::uint32_t w, std::uint32_t h) {
    DecodedRgb img{std::vector<std::uint8_t>(std::size_t{w} * h * 3, 60), w, h};
    for (std::uint32_t y = 0; y < h / 4; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = &img.pixels[(std::size_t{y} * w + x) * 3];
            if (x < w / 3) p[0] = p[1] = p[2] = 250;
            else if (x >= w - w / 3) p[0] = 220, p[1] = 20, p[2] = 20;
        }
    return img;
}

// What the camera stores for orientation `o`: the picture turned so that applying `o` brings it
// back (6 and 8 undo each other; the others undo themselves).
DecodedRgb stored_for(const DecodedRgb& up, std::uint32_t o) {
    DecodedRgb s = up;
    apply_exif_orientation(o == 6 ? 8 : o == 8 ? 6 : o, s);
    return s;
}

// "white", "red" or "grey" by the colour at a relative position.
std::string corner(const DecodedRgb& img, double fx, double fy) {
    const auto x = static_cast<std::uint32_t>(fx * (img.width - 1)), y = static_cast<std::uint32_t>(fy * (img.height - 1));
    const auto* p = &img.pixels[(std::size_t{y} * img.width + x) * 3];
    if (p[0] > 200 && p[1] > 200) return "white";
    if (p[0] > 150 && p[1] < 90) return "red";
    if (p[0] < 100 && p[1] < 100) return "grey";
    return fmt::format("({} {} {})", p[0], p[1], p[2]);
}

void expect_upright(const qm::Result<DecodedRgb>& got, const std::string& what) {
    ASSERT_TRUE(got) << what << ": " << got.error().message;
    EXPECT_LT(got->width, got->height) << what << ": portrait";
    EXPECT_EQ(corner(*got, 0.1, 0.05), "white") << what << ": top left";
    EXPECT_EQ(corner(*got, 0.9, 0.05), "red") << what << ": top right";
    EXPECT_EQ(corner(*got, 0.5, 0.9), "grey") << what << ": bottom";
}

// A TIFF with the orientation tag, uncompressed as scanners write them.
void write_tiff(const fs::path& file, const DecodedRgb& img, std::uint32_t orientation) {
    init_image_codecs();
    VipsImage* im = vips_image_new_from_memory(img.pixels.data(), img.pixels.size(), static_cast<int>(img.width),
                                               static_cast<int>(img.height), 3, VIPS_FORMAT_UCHAR);
    ASSERT_NE(im, nullptr);
    VipsImage* tagged = nullptr;
    ASSERT_EQ(vips_copy(im, &tagged, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), 0);
    g_object_unref(im);
    vips_image_set_int(tagged, VIPS_META_ORIENTATION, static_cast<int>(orientation));
    ASSERT_EQ(vips_tiffsave(tagged, file.c_str(), "compression", VIPS_FOREIGN_TIFF_COMPRESSION_NONE, nullptr), 0)
        << vips_error_buffer();
    g_object_unref(tagged);
}

TEST(PhotoOrientation, EveryRoadShowsAPortraitUprightForAllEightTags) {
    mt::TempDir dir;
    // 200 x 300 upright; stored uncompressed, a TIFF keeps its directory after the pixels, past the
    // first 64 KiB, as libtiff writes every large file.
    const auto up = upright(200, 300);
    for (std::uint32_t o = 1; o <= 8; ++o) {
        const auto stored = stored_for(up, o);
        const auto jpeg = dir.path / fmt::format("o{}.jpg", o);
        mt::write(jpeg, mt::jpeg_bytes(stored, 92));
        mt::add_exif(jpeg, static_cast<int>(o));
        const auto tiff = dir.path / fmt::format("o{}.tif", o);
        write_tiff(tiff, stored, o);
        ASSERT_GT(fs::file_size(tiff), 65'536u) << "the directory lies past 64 KiB";
        const auto webp = dir.path / fmt::format("o{}.webp", o);
        ASSERT_TRUE(mt::save_bands(webp, stored.pixels, stored.width, stored.height, 3, "webp"));
        mt::add_exif(webp, static_cast<int>(o));
        const fs::path photos[] = {jpeg, tiff, webp};

        for (const auto& photo : photos) {
            const std::string name = photo.filename().string();
            const std::string bytes = mt::read(photo);
            expect_upright(decode_file_oriented(photo, 224), name + " indexing");
            expect_upright(decode_image_bytes_at_least(bytes_of(bytes), photo, 32, AlphaRule::onto_white),
                           name + " preview");
            expect_upright(decode_image_bytes(bytes_of(bytes), photo), name + " whole file");
            BlurhashCache cache(fs::path(), 10);
            const auto thumb = dir.path / (name + ".thumb.jpg");
            auto made = run_thumbnail_task(photo.string(), thumb.string(), false, std::nullopt, cache);
            ASSERT_TRUE(made) << name << ": " << made.error().message;
            expect_upright(decode_rgb_by_format(bytes_of(mt::read(thumb))), name + " thumbnail");
        }
    }
}

}  // namespace
