// Pictures with transparent pixels as people see them and as the measures see them: the
// thumbnail and the preview show the clear parts over a checkerboard at their own size that
// stands apart from the content (a white logo on a clear ground shows on the dark board), opaque
// pixels keep their colour, a picture with an alpha channel that is opaque everywhere gives the
// very thumbnail of the same picture without one; the BlurHash, the blur score and the image
// model's decode never see the board, and the blur score measures what shows.
#include <vips/vips.h>

#include <fmt/format.h>

#include "media/decode/blur.hpp"
#include "media/decode/checkerboard.hpp"
#include "media/decode/jpeg_encoder.hpp"
#include "media/embed_decode.hpp"
#include "media/previews/display_preview.hpp"
#include "media/previews/preview_cache.hpp"
#include "media/thumbnails/blurhash_cache.hpp"
#include "media/thumbnails/thumbnail_task.hpp"
#include "unit/media/media_fixture.hpp"

namespace transparent_test {

using namespace qm::media;
using mt::bytes_of;
using Rgb = std::array<int, 3>;

constexpr Rgb kLight{245, 245, 244};
constexpr Rgb kMid{214, 211, 209};
// The dark board's squares, behind light content.
constexpr Rgb kDarkLight{58, 58, 66};
constexpr Rgb kDarkMid{38, 38, 44};
struct Board {
    Rgb first, second;  // the top-left square's grey, then its neighbours'
};
constexpr Board kLightBoard{kLight, kMid}, kDarkBoard{kDarkLight, kDarkMid};
constexpr std::uint32_t kW = 600, kH = 400;

// A picture of `bands` bands (2: grey and alpha, 4: RGBA), each pixel given by `at(x, y)`.
using PixelRule = std::function<std::vector<std::uint8_t>(std::uint32_t x, std::uint32_t y)>;
std::vector<std::uint8_t> paint(int bands, const PixelRule& at) {
    std::vector<std::uint8_t> px;
    px.reserve(std::size_t{kW} * kH * bands);
    for (std::uint32_t y = 0; y < kH; ++y)
        for (std::uint32_t x = 0; x < kW; ++x) {
            const auto p = at(x, y);
            px.insert(px.end(), p.begin(), p.end());
        }
    return px;
}

bool in_logo(std::uint32_t x, std::uint32_t y) { return x >= 200 && x < 400 && y >= 120 && y < 280; }

// The pictures of the table: what a person should see at a point of the thumbnail (its
// fraction of the width and height), given the colour of the board's square there.
struct Picture {
    const char* name;
    int bands;
    PixelRule at;
    Board board;  // the board behind the clear parts
    // The expected colour at thumbnail pixel (x, y) over `square`.
    std::function<Rgb(std::uint32_t x, std::uint32_t y, Rgb square)> shown;
    const char* why;
};

Rgb mix(Rgb colour, int alpha, Rgb ground) {
    Rgb out{};
    for (int c = 0; c < 3; ++c) out[c] = (colour[c] * alpha + ground[c] * (255 - alpha) + 127) / 255;
    return out;
}

std::vector<Picture> pictures() {
    return {
        {"white-logo.png", 4,
         [](std::uint32_t x, std::uint32_t y) {
             // White everywhere, opaque only in the logo: an editor's usual white-on-clear export.
             return std::vector<std::uint8_t>{255, 255, 255, std::uint8_t(in_logo(x, y) ? 255 : 0)};
         },
         kDarkBoard,
         [](std::uint32_t x, std::uint32_t y, Rgb square) {
             return in_logo(x * kW / 400, y * kW / 400) ? Rgb{255, 255, 255} : square;
         },
         "a white logo on a clear ground: the ground is the dark board, the logo white"},
        {"half-green.png", 4, [](std::uint32_t, std::uint32_t) { return std::vector<std::uint8_t>{40, 200, 60, 128}; },
         kDarkBoard,
         [](std::uint32_t, std::uint32_t, Rgb square) { return mix({40, 200, 60}, 128, square); },
         "half-transparent light green (luma 156) over the dark board"},
        {"grey-alpha.png", 2,
         [](std::uint32_t x, std::uint32_t) { return std::vector<std::uint8_t>{90, std::uint8_t(x < kW / 2 ? 0 : 255)}; },
         kLightBoard,
         [](std::uint32_t x, std::uint32_t, Rgb square) { return x < 200 ? square : Rgb{90, 90, 90}; },
         "grey with alpha: clear left half on the board, opaque grey right half"},
    };
}

// The thumbnail pixels at the centre of each square of the board in a grid of sample points,
// away from the logo's and the halves' edges (JPEG blurs those).
struct Sample {
    std::uint32_t x, y;
    Rgb square;
};
std::vector<Sample> square_centres(std::uint32_t width, std::uint32_t height, Board board) {
    const std::uint32_t side = checkerboard_square(width, height);
    std::vector<Sample> out;
    for (std::uint32_t j = 0; (j + 1) * side <= height; j += 3)
        for (std::uint32_t i = 0; (i + 1) * side <= width; i += 2)
            out.push_back({i * side + side / 2, j * side + side / 2, ((i + j) & 1U) ? board.second : board.first});
    return out;
}

Rgb pixel(const DecodedRgb& img, std::uint32_t x, std::uint32_t y) {
    const auto* p = &img.pixels[(std::size_t{y} * img.width + x) * 3];
    return {p[0], p[1], p[2]};
}

bool near_edge(std::uint32_t x, std::uint32_t y, std::uint32_t margin) {
    // The logo's outline and the halves' border at thumbnail scale (600 → 400).
    const auto close = [&](std::uint32_t v, std::uint32_t edge) { return v + margin >= edge && v <= edge + margin; };
    const bool logo_edge = (close(x, 133) || close(x, 267)) || (close(y, 80) || close(y, 187));
    return logo_edge || close(x, 200);
}

fs::path save(const fs::path& dir, const Picture& pic) {
    const auto file = dir / pic.name;
    EXPECT_TRUE(mt::save_bands(file, paint(pic.bands, pic.at), kW, kH, pic.bands, "png")) << pic.name;
    return file;
}

TEST(TransparentPictures, ThumbnailsShowClearPixelsOverTheCheckerboard) {
    mt::TempDir dir;
    for (const auto& pic : pictures()) {
        const auto photo = save(dir.path, pic);
        const auto thumb = dir.path / (std::string(pic.name) + ".thumb.jpg");
        BlurhashCache cache(fs::path(), 10);
        auto made = run_thumbnail_task(photo.string(), thumb.string(), false, std::nullopt, cache);
        ASSERT_TRUE(made) << pic.name << ": " << made.error().message;
        const std::string jpeg = mt::read(thumb);
        EXPECT_TRUE(jpeg_shows_checkerboard(bytes_of(jpeg))) << pic.name << ": the file says it shows the board";
        auto shown = decode_rgb_by_format(bytes_of(jpeg));
        ASSERT_TRUE(shown);
        ASSERT_EQ(shown->width, 400u);
        ASSERT_EQ(checkerboard_square(shown->width, shown->height), 16u) << "squares at the thumbnail's own size";
        int checked = 0;
        for (const auto& s : square_centres(shown->width, shown->height, pic.board)) {
            if (near_edge(s.x, s.y, 10)) continue;
            const Rgb want = pic.shown(s.x, s.y, s.square), got = pixel(*shown, s.x, s.y);
            for (int c = 0; c < 3; ++c)
                ASSERT_NEAR(got[c], want[c], 5) << pic.name << " at " << s.x << "," << s.y << " channel " << c << ": "
                                                << pic.why;
            ++checked;
        }
        EXPECT_GT(checked, 40) << pic.name;
    }
}

// "Unchanged bit for bit": a picture whose alpha is opaque everywhere, and the same picture
// without alpha, get the same thumbnail bytes (at the thumbnail's own size, so that no shrink
// treats the two layouts differently), with no comment: exactly the encoder's output for the
// pixels themselves.
TEST(TransparentPictures, OpaquePicturesKeepTheirThumbnailsExactly) {
    mt::TempDir dir;
    constexpr std::uint32_t w = 400, h = 266;
    const auto rgb = mt::picture(w, h, 7);
    std::vector<std::uint8_t> rgba;
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
        rgba.insert(rgba.end(), {rgb.pixels[i * 3], rgb.pixels[i * 3 + 1], rgb.pixels[i * 3 + 2], 255});
    const auto with_alpha = dir.path / "opaque-rgba.png", without = dir.path / "rgb.png";
    ASSERT_TRUE(mt::save_bands(with_alpha, rgba, w, h, 4, "png"));
    mt::write_png(without, rgb);
    BlurhashCache cache(fs::path(), 10);
    std::vector<std::string> thumbs;
    for (const auto& photo : {with_alpha, without}) {
        const auto thumb = photo.string() + ".thumb.jpg";
        ASSERT_TRUE(run_thumbnail_task(photo.string(), thumb, false, std::nullopt, cache)) << photo;
        thumbs.push_back(mt::read(thumb));
        EXPECT_FALSE(jpeg_shows_checkerboard(bytes_of(thumbs.back()))) << photo;
    }
    EXPECT_EQ(thumbs[0], thumbs[1]) << "an alpha channel that hides nothing changes nothing";
    EXPECT_EQ(thumbs[1], mt::jpeg_bytes(rgb, kThumbnailQuality)) << "the pixels as they are";
    auto decoded = decode_rgb_by_format(bytes_of(mt::read(with_alpha)), AlphaRule::onto_white);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->alpha.empty());
    EXPECT_EQ(decoded->pixels, rgb.pixels);
}

// The preview of a format the web view cannot show (a TIFF with alpha) is a JPEG at the photo's
// size with the board at that size.
TEST(TransparentPictures, PreviewsShowClearPixelsOverTheCheckerboard) {
    mt::TempDir dir;
    init_image_codecs();
    const auto px = paint(4, pictures()[0].at);
    VipsImage* im = vips_image_new_from_memory(px.data(), px.size(), kW, kH, 4, VIPS_FORMAT_UCHAR);
    ASSERT_NE(im, nullptr);
    const auto tiff = dir.path / "white-logo.tif";
    ASSERT_EQ(vips_tiffsave(im, tiff.c_str(), nullptr), 0) << vips_error_buffer();
    g_object_unref(im);
    PreviewCache cache(dir.path / "previews");
    auto preview = resolve_preview(tiff.string(), false, 1920, cache, [] {});
    ASSERT_TRUE(preview) << preview.error().message;
    ASSERT_TRUE(preview->is_preview);
    const std::string jpeg = mt::read(preview->path);
    EXPECT_TRUE(jpeg_shows_checkerboard(bytes_of(jpeg)));
    auto shown = decode_rgb_by_format(bytes_of(jpeg));
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->width, kW) << "at the photo's own size";
    const std::uint32_t side = checkerboard_square(kW, kH);
    EXPECT_EQ(side, 24u);
    struct Point {
        std::uint32_t x, y;
        Rgb want;
        const char* what;
    } points[] = {
        {side / 2, side / 2, kDarkLight, "behind a white logo the board is dark, its first square the lighter"},
        {side + side / 2, side / 2, kDarkMid, "its neighbour darker"},
        {side + side / 2, side + side / 2, kDarkLight, "diagonally the lighter again"},
        {300, 200, {255, 255, 255}, "the logo stays white"},
    };
    for (const auto& p : points) {
        const Rgb got = pixel(*shown, p.x, p.y);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], p.want[c], 5) << p.what << ", channel " << c;
    }
}

// The BlurHash is taken from the colours over white (the white logo on a clear ground averages
// white), the blur score from what shows: the logo's edges against its clear ground, as the same
// logo drawn white on black scores, whatever board its thumbnail is drawn on. The image model
// reads the photo, not a thumbnail drawn on the board.
TEST(TransparentPictures, TheMeasuresNeverSeeTheBoard) {
    mt::TempDir dir;
    const auto photo = save(dir.path, pictures()[0]);
    const auto thumb = dir.path / "white-logo.thumb.jpg";
    BlurhashCache cache(fs::path(), 10);
    auto made = run_thumbnail_task(photo.string(), thumb.string(), true, std::nullopt, cache);
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_TRUE(made->blur_score);
    auto scan = photo_blur_score(photo.string());
    ASSERT_TRUE(scan) << scan.error().message;
    EXPECT_EQ(*scan, *made->blur_score);
    DecodedRgb on_black{{}, kW, kH};
    for (std::uint32_t y = 0; y < kH; ++y)
        for (std::uint32_t x = 0; x < kW; ++x) on_black.pixels.insert(on_black.pixels.end(), 3, in_logo(x, y) ? 255 : 0);
    auto drawn = blur_score_of_photo(on_black);
    ASSERT_TRUE(drawn);
    EXPECT_GT(*drawn, 60.0) << "a sharp white logo on black is no blurry photo";
    // The job shrinks on load where this measures the whole picture: alike within a few percent.
    EXPECT_NEAR(*made->blur_score, *drawn, *drawn * 0.03) << "measured as it shows, the board unseen";
    auto board_score = blur_score_of_file(thumb);
    ASSERT_TRUE(board_score);
    EXPECT_GT(std::abs(*board_score - *drawn), 10.0) << "the thumbnail's board would have changed the score";
    const auto hash = cache.get(photo.string());
    ASSERT_TRUE(hash);
    for (int v : mt::blurhash_average(*hash)) EXPECT_GE(v, 250) << *hash;

    auto with_thumb = decode_for_embed(photo, thumb);
    auto without = decode_for_embed(photo);
    ASSERT_TRUE(with_thumb) << with_thumb.error().message;
    ASSERT_TRUE(without) << without.error().message;
    EXPECT_EQ(with_thumb->pixels, without->pixels) << "the model's input ignores the board's thumbnail";
    EXPECT_EQ(with_thumb->file.content_hash, without->file.content_hash);
}

// What the encoder makes of an alpha plane: the formula on single pixels, the comment, and a
// plane of the wrong size refused.
TEST(TransparentPictures, TheEncoderLaysAlphaOnTheBoard) {
    DecodedRgb img{std::vector<std::uint8_t>(32 * 16 * 3, 255), 32, 16};
    img.alpha.assign(32 * 16, 0);
    // Squares of 8: the left half clear over white, the right half opaque red.
    for (std::uint32_t y = 0; y < 16; ++y)
        for (std::uint32_t x = 16; x < 32; ++x) {
            const std::size_t i = std::size_t{y} * 32 + x;
            img.alpha[i] = 255;
            img.pixels[i * 3 + 1] = img.pixels[i * 3 + 2] = 0;
        }
    // Row 0 of the second square (mid grey), half-transparent black: onto white it is 128.
    img.alpha[8] = 128;
    img.pixels[24] = img.pixels[25] = img.pixels[26] = 128;
    const auto board = onto_checkerboard(img);
    const auto at = [&](std::size_t i) { return Rgb{board[i * 3], board[i * 3 + 1], board[i * 3 + 2]}; };
    EXPECT_EQ(at(0), kLight) << "clear pixel of the first square";
    EXPECT_EQ(at(5 * 32 + 20), (Rgb{255, 0, 0})) << "opaque pixel kept";
    EXPECT_EQ(at(9 * 32 + 1), kMid) << "clear pixel of the square below the first";
    const Rgb half = at(8);
    const Rgb want = mix({0, 0, 0}, 128, kMid);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(half[c], want[c], 1) << "half-transparent black on the mid square";
    EXPECT_EQ(checkerboard_square(32, 16), 8u);

    auto jpeg = encode_jpeg(img, 90);
    ASSERT_TRUE(jpeg) << jpeg.error().message;
    EXPECT_TRUE(jpeg_shows_checkerboard(bytes_of(*jpeg)));
    DecodedRgb plain{img.pixels, 32, 16};
    auto plain_jpeg = encode_jpeg(plain, 90);
    ASSERT_TRUE(plain_jpeg);
    EXPECT_FALSE(jpeg_shows_checkerboard(bytes_of(*plain_jpeg)));

    img.alpha.pop_back();
    auto refused = encode_jpeg(img, 90);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "invalid alpha plane length: got 511, expected 512");
}

// The decode keeps the alpha beside the colours over white only for pictures that have clear
// pixels, and turning and resizing carry it with the colours.
TEST(TransparentPictures, TheDecodeKeepsTheAlphaThroughTurnsAndResizes) {
    mt::TempDir dir;
    const std::vector<std::uint8_t> rgba = {10, 200, 30, 0, 10, 200, 30, 255, 0, 0, 0, 128,
                                            1, 2, 3, 255, 4, 5, 6, 64, 7, 8, 9, 255};
    const auto png = dir.path / "rgba.png";
    ASSERT_TRUE(mt::save_bands(png, rgba, 3, 2, 4, "png"));
    const std::string bytes = mt::read(png);
    auto shown = decode_rgb_by_format(bytes_of(bytes), AlphaRule::onto_white);
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(shown->alpha, (std::vector<std::uint8_t>{0, 255, 128, 255, 64, 255}));
    EXPECT_EQ(std::vector<std::uint8_t>(shown->pixels.begin(), shown->pixels.begin() + 6),
              (std::vector<std::uint8_t>{255, 255, 255, 10, 200, 30}))
        << "the colours stay the ones over white";
    auto stored = decode_rgb_by_format(bytes_of(bytes));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->alpha.empty()) << "the model's decode has no alpha";

    DecodedRgb turned = *shown;
    apply_exif_orientation(6, turned);  // a quarter turn clockwise: 2 × 3
    ASSERT_EQ(turned.width, 2u);
    EXPECT_EQ(turned.alpha, (std::vector<std::uint8_t>{255, 0, 64, 255, 255, 128}));
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(turned.alpha[i] == 0, turned.pixels[i * 3] == 255 && turned.pixels[i * 3 + 1] == 255)
            << "alpha and colour of pixel " << i << " stay together";

    auto resized = resize_rgb(*shown, 6, 4);
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->alpha.size(), 24u);
    auto kept = resize_rgb(*shown, 3, 2);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->alpha, shown->alpha);
}

}  // namespace transparent_test
