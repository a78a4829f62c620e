// Ordinary photos look right on every road a person sees them by (the decodes behind the
// thumbnail, the tiny image, the preview and the indexing decode): colour profiles, CMYK, 16-bit
// and grey files, palettes with transparency, the first frame of an animation.
#include <cstdlib>
#include <functional>

#include <fmt/format.h>
#include <vips/vips.h>

#include "media/thumbnails/blurhash_cache.hpp"
#include "media/decode/image_decoder_internal.hpp"
#include "media/thumbnails/thumbnail_task.hpp"
#include "unit/media/media_fixture.hpp"

namespace {

using namespace qm::media;
using mt::bytes_of;
using Rgb = std::array<int, 3>;

bool have_convert() { return std::system("command -v convert >/dev/null 2>&1") == 0; }

// A flat picture of `colour` (sRGB), written by libvips as `file` (JPEG, PNG or HEIF by its
// extension) with its pixels converted into the built-in colour space `profile` ("p3") and that
// profile embedded, as a phone's camera does.
bool write_with_profile(const fs::path& file, Rgb colour, std::string_view profile, int w = 64, int h = 48) {
    init_image_codecs();
    std::vector<std::uint8_t> px;
    for (int i = 0; i < w * h; ++i) px.insert(px.end(), {std::uint8_t(colour[0]), std::uint8_t(colour[1]), std::uint8_t(colour[2])});
    VipsImage* flat = vips_image_new_from_memory(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    VipsImage* converted = nullptr;
    const int failed = vips_icc_transform(flat, &converted, std::string(profile).c_str(), "input_profile", "srgb", nullptr);
    g_object_unref(flat);
    if (failed != 0) {
        vips_error_clear();
        return false;
    }
    const auto ext = file.extension();
    const int saved = ext == ".png"    ? vips_pngsave(converted, file.c_str(), nullptr)
                      : ext == ".heic" ? vips_heifsave(converted, file.c_str(), "Q", 95, nullptr)
                                       : vips_jpegsave(converted, file.c_str(), "Q", 95, nullptr);
    g_object_unref(converted);
    if (saved != 0) vips_error_clear();
    return saved == 0;
}

Rgb pixel_at(const DecodedRgb& img, double fx, double fy) {
    const auto x = static_cast<std::uint32_t>(fx * (img.width - 1));
    const auto y = static_cast<std::uint32_t>(fy * (img.height - 1));
    const auto* p = &img.pixels[(std::size_t{y} * img.width + x) * 3];
    return {p[0], p[1], p[2]};
}

// Every decode a person sees the photo by, and the thumbnail file made from it.
std::vector<std::pair<std::string, qm::Result<DecodedRgb>>> decodes_shown(const fs::path& photo,
                                                                           const fs::path& folder) {
    const std::string bytes = mt::read(photo);
    std::vector<std::pair<std::string, qm::Result<DecodedRgb>>> out;
    out.emplace_back("whole file", decode_image_bytes(bytes_of(bytes), photo, AlphaRule::onto_white));
    out.emplace_back("shrunk on load", decode_image_bytes_at_least(bytes_of(bytes), photo, 20, AlphaRule::onto_white));
    if (scaled_decode_supported(photo)) out.emplace_back("scaled", scaled_decode(photo, 40, AlphaRule::onto_white));
    out.emplace_back("indexing", decode_file_oriented(photo, 224, AlphaRule::onto_white));
    BlurhashCache cache(fs::path(), 10);
    const auto thumb = folder / (photo.filename().string() + ".thumb.jpg");
    auto made = run_thumbnail_task(photo.string(), thumb.string(), true, std::nullopt, cache);
    if (!made) out.emplace_back("thumbnail", std::unexpected(made.error()));
    else out.emplace_back("thumbnail", decode_rgb_by_format(bytes_of(mt::read(thumb))));
    return out;
}

// `on_board`: what the thumbnail shows there instead when the point is transparent (the
// thumbnail lays it on the checkerboard; the decodes show it over white).
void expect_colour(const fs::path& photo, const fs::path& folder, double fx, double fy, Rgb expected, int tolerance,
                   const char* why, std::optional<Rgb> on_board = std::nullopt) {
    for (auto& [road, decoded] : decodes_shown(photo, folder)) {
        ASSERT_TRUE(decoded) << photo.filename() << " " << road << ": " << decoded.error().message;
        const Rgb got = pixel_at(*decoded, fx, fy);
        if (road == "thumbnail" && on_board) expected = *on_board;
        bool close = true;
        for (int c = 0; c < 3; ++c) close = close && std::abs(got[c] - expected[c]) <= tolerance;
        EXPECT_TRUE(close) << photo.filename() << " by " << road << ": " << why
                           << fmt::format(" (got {} {} {}, expected {} {} {} within {})", got[0], got[1], got[2],
                                          expected[0], expected[1], expected[2], tolerance);
    }
}

TEST(PhotoColours, AnEmbeddedProfileIsConvertedToSrgb) {
    mt::TempDir dir;
    // A bright green as a Display P3 phone photo stores it; read as sRGB it would show dull,
    // about (97, 197, 81).
    const Rgb green{40, 200, 60};
    for (const char* name : {"p3.jpg", "p3.png", "p3.heic"}) {
        const auto p = dir.path / name;
        if (!write_with_profile(p, green, "p3")) {
            // HEIF needs an encoder plug-in, which not every machine has.
            ASSERT_EQ(std::string_view(name), "p3.heic") << "libvips could not write " << name;
            continue;
        }
        expect_colour(p, dir.path, 0.5, 0.5, green, 6, "the profile's colours, not its numbers read as sRGB");
    }
}

// A phone's JPEG: Display P3 pixels with the profile, and the camera's own 640 x 480 EXIF
// thumbnail holding the same P3 numbers without one. The thumbnail must not be taken from the
// embedded one as if its numbers were sRGB.
TEST(PhotoColours, AProfiledJpegsEmbeddedThumbnailIsNotShownUnconverted) {
    mt::TempDir dir;
    const auto p = dir.path / "phone.jpg";
    ASSERT_TRUE(write_with_profile(p, {40, 200, 60}, "p3", 1200, 800));
    DecodedRgb embedded{{}, 640, 480};
    for (int i = 0; i < 640 * 480; ++i) embedded.pixels.insert(embedded.pixels.end(), {97, 197, 81});
    mt::add_exif(p, 0, mt::jpeg_bytes(embedded, 90));
    BlurhashCache cache(fs::path(), 10);
    const auto thumb = dir.path / "phone.thumb.jpg";
    ASSERT_TRUE(run_thumbnail_task(p.string(), thumb.string(), false, std::nullopt, cache));
    auto shown = decode_rgb_by_format(bytes_of(mt::read(thumb)));
    ASSERT_TRUE(shown);
    EXPECT_EQ(mt::jpeg_size(thumb), (ImageSize{400, 267})) << "made from the photo, not the 4:3 embedded one";
    const Rgb got = pixel_at(*shown, 0.5, 0.5);
    EXPECT_NEAR(got[0], 40, 6);
    EXPECT_NEAR(got[2], 60, 6);
}

// The same green in 16-bit Display P3 samples with a 16-bit alpha of one half, as a PNG.
bool write_p3_16_with_half_alpha(const fs::path& file, Rgb colour) {
    init_image_codecs();
    std::vector<std::uint8_t> px;
    for (int i = 0; i < 64 * 48; ++i) px.insert(px.end(), {std::uint8_t(colour[0]), std::uint8_t(colour[1]), std::uint8_t(colour[2])});
    VipsImage* flat = vips_image_new_from_memory(px.data(), px.size(), 64, 48, 3, VIPS_FORMAT_UCHAR);
    VipsImage *p3 = nullptr, *alpha = nullptr, *joined = nullptr;
    bool ok = vips_icc_transform(flat, &p3, "p3", "input_profile", "srgb", "depth", 16, nullptr) == 0 &&
              vips_black(&alpha, 64, 48, nullptr) == 0;
    VipsImage* half = nullptr;
    ok = ok && vips_linear1(alpha, &half, 1.0, 32768.0, "uchar", FALSE, nullptr) == 0;
    VipsImage* half16 = nullptr;
    ok = ok && vips_cast_ushort(half, &half16, nullptr) == 0 && vips_bandjoin2(p3, half16, &joined, nullptr) == 0 &&
         vips_pngsave(joined, file.c_str(), nullptr) == 0;
    for (VipsImage* im : {flat, p3, alpha, half, half16, joined})
        if (im != nullptr) g_object_unref(im);
    if (!ok) vips_error_clear();
    return ok;
}

TEST(PhotoColours, A16BitProfiledPictureKeepsItsTransparency) {
    mt::TempDir dir;
    const auto p = dir.path / "p3-16-half.png";
    ASSERT_TRUE(write_p3_16_with_half_alpha(p, {40, 200, 60}));
    // Half of (40, 200, 60) over white; in the thumbnail over the square there of the dark board
    // that stands behind light content (38, 38, 44).
    expect_colour(p, dir.path, 0.5, 0.5, {148, 228, 158}, 6, "16-bit alpha scaled with the colours, not clipped",
                  Rgb{40, 120, 53});
}

// A flat 64 x 48 picture of `colour` saved by libvips as `file` (JPEG, PNG or TIFF by its
// extension), in grey when `bands` is 1, with 16-bit samples or progressive scans as asked.
bool write_flat(const fs::path& file, Rgb colour, int bands, bool sixteen_bits, bool progressive = false) {
    init_image_codecs();
    std::vector<std::uint8_t> px;
    for (int i = 0; i < 64 * 48; ++i) px.insert(px.end(), {std::uint8_t(colour[0]), std::uint8_t(colour[1]), std::uint8_t(colour[2])});
    VipsImage* rgb = vips_image_new_from_memory(px.data(), px.size(), 64, 48, 3, VIPS_FORMAT_UCHAR);
    VipsImage* im = nullptr;
    bool ok = vips_copy(rgb, &im, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) == 0;
    g_object_unref(rgb);
    auto step = [&](auto&& op) {
        VipsImage* next = nullptr;
        ok = ok && op(im, &next) == 0;
        if (ok) {
            g_object_unref(im);
            im = next;
        }
    };
    if (bands == 1) step([](VipsImage* in, VipsImage** out) { return vips_colourspace(in, out, VIPS_INTERPRETATION_B_W, nullptr); });
    if (sixteen_bits)
        step([&](VipsImage* in, VipsImage** out) {
            return vips_colourspace(in, out, bands == 1 ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_RGB16, nullptr);
        });
    const auto ext = file.extension();
    ok = ok && (ext == ".png"   ? vips_pngsave(im, file.c_str(), nullptr)
                : ext == ".tif" ? vips_tiffsave(im, file.c_str(), nullptr)
                                : vips_jpegsave(im, file.c_str(), "Q", 95, "interlace", progressive, nullptr)) == 0;
    if (im != nullptr) g_object_unref(im);
    if (!ok) vips_error_clear();
    return ok;
}

TEST(PhotoColours, FilesOfEveryKindShowTheirColours) {
    mt::TempDir dir;
    const Rgb red{200, 30, 30};
    // libvips' grey of that red (its luminance).
    const Rgb grey{99, 99, 99};
    struct Case {
        const char* name;
        int bands;
        bool sixteen_bits, progressive;
        Rgb expected;
        int tolerance;
        const char* why;
    } cases[] = {
        {"grey.jpg", 1, false, false, grey, 3, "one component to three"},
        {"progressive.jpg", 3, false, true, red, 3, "progressive scans"},
        {"rgb16.png", 3, true, false, red, 2, "16-bit samples scaled, not clipped"},
        {"grey16.png", 1, true, false, grey, 2, "16-bit grey"},
        {"rgb16.tif", 3, true, false, red, 2, "16-bit TIFF"},
    };
    for (const auto& c : cases) {
        const auto p = dir.path / c.name;
        ASSERT_TRUE(write_flat(p, red, c.bands, c.sixteen_bits, c.progressive)) << c.name;
        expect_colour(p, dir.path, 0.5, 0.5, c.expected, c.tolerance, c.why);
    }
}

// The forms libvips does not write: Photoshop's CMYK JPEG, grey with alpha, animations.
TEST(PhotoColours, CmykGreyWithAlphaAndAnimationsShowTheirColours) {
    if (!have_convert()) GTEST_SKIP() << "convert not installed";
    mt::TempDir dir;
    const Rgb red{200, 30, 30};
    struct Case {
        const char* name;
        const char* convert_args;  // the input and options; the output file is appended
        Rgb expected;
        int tolerance;
        const char* why;
        std::optional<Rgb> on_board = std::nullopt;
    } cases[] = {
        // Adobe marker, inverted CMYK; libjpeg cannot give RGB, the second decoder does.
        {"cmyk.jpg", "-size 64x48 xc:'rgb(200,30,30)' -colorspace CMYK", red, 40, "CMYK through a press profile"},
        // The thumbnail lays it on the board's mid grey square there (214, 211, 209).
        {"grey-alpha.png", "-size 64x48 xc:'rgba(200,30,30,0.5)' -colorspace Gray -alpha on", {160, 160, 160}, 3,
         "half-transparent grey over white", Rgb{140, 138, 137}},
        {"anim.gif", "-delay 10 -size 64x48 xc:'rgb(200,30,30)' xc:'rgb(30,30,200)'", red, 3, "the first frame"},
        {"anim.webp", "-delay 10 -size 64x48 xc:'rgb(200,30,30)' xc:'rgb(30,30,200)' -define webp:lossless=true", red,
         3, "the first frame"},
    };
    for (const auto& c : cases) {
        const auto p = dir.path / c.name;
        const std::string cmd = fmt::format("convert {} '{}' 2>/dev/null", c.convert_args, p.string());
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        expect_colour(p, dir.path, 0.5, 0.5, c.expected, c.tolerance, c.why, c.on_board);
    }
}

TEST(PhotoColours, APaletteWithTransparencyIsComposedOverWhiteAndTheThumbnailsBoard) {
    mt::TempDir dir;
    init_image_codecs();
    // Left half transparent (black under alpha 0, as editors leave it), right half opaque red.
    std::vector<std::uint8_t> rgba(64 * 48 * 4, 0);
    for (std::size_t i = 0; i < 64 * 48; ++i)
        if (i % 64 >= 32) {
            rgba[i * 4] = 200;
            rgba[i * 4 + 1] = 30;
            rgba[i * 4 + 2] = 30;
            rgba[i * 4 + 3] = 255;
        }
    VipsImage* im = vips_image_new_from_memory(rgba.data(), rgba.size(), 64, 48, 4, VIPS_FORMAT_UCHAR);
    const auto p = dir.path / "palette.png";
    VipsImage* srgb = nullptr;
    ASSERT_EQ(vips_copy(im, &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), 0);
    ASSERT_EQ(vips_pngsave(srgb, p.c_str(), "palette", TRUE, nullptr), 0) << vips_error_buffer();
    g_object_unref(srgb);
    g_object_unref(im);
    const std::string bytes = mt::read(p);
    ASSERT_NE(bytes.find("PLTE"), std::string::npos) << "a palette file";
    ASSERT_NE(bytes.find("tRNS"), std::string::npos) << "with transparency";
    for (auto& [road, decoded] : decodes_shown(p, dir.path)) {
        if (road == "indexing") continue;  // the model's decode keeps the stored colours
        ASSERT_TRUE(decoded) << road << ": " << decoded.error().message;
        const Rgb left = pixel_at(*decoded, 0.1, 0.5), right = pixel_at(*decoded, 0.9, 0.5);
        // The thumbnail shows them on the board: its mid grey square (214, 211, 209) is there.
        const Rgb board{214, 211, 209};
        for (int c = 0; c < 3; ++c) {
            if (road == "thumbnail")
                EXPECT_NEAR(left[c], board[c], 6) << road << ": transparent pixels show the board, channel " << c;
            else
                EXPECT_GE(left[c], 250) << road << ": transparent pixels show white, channel " << c;
            EXPECT_NEAR(right[c], (Rgb{200, 30, 30})[c], 6) << road << ": opaque pixels keep their colour";
        }
    }
}

}  // namespace
