// The JPEG encoder: what thumbnails were written with before (no metadata segments, chroma
// halved below quality 90), pixels that survive the round trip, and clear errors.
#include "media/decode/jpeg_encoder.hpp"

#include <cstdlib>

#include "unit/media/media_fixture.hpp"

namespace {

using namespace qm::media;
using mt::bytes_of;

// The marker after SOI and the luma sampling byte of the first frame header.
struct Layout {
    std::uint8_t first_marker = 0;
    std::uint8_t luma_sampling = 0;
};

// Bytes that do not begin with FF D8 leave both fields at 0, a value no case expects, so such
// output fails the test.
Layout layout_of(const std::string& jpeg) {
    Layout out;
    const auto* b = reinterpret_cast<const std::uint8_t*>(jpeg.data());
    if (jpeg.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return out;
    out.first_marker = b[3];
    // Each segment is FF, a marker and a two-byte big-endian length that counts itself but not the
    // marker, hence the step of 2 + length: a length of 67 at i = 2 leads to i = 71.
    for (std::size_t i = 2; i + 4 < jpeg.size();) {
        const std::uint8_t marker = b[i + 1];
        const std::size_t length = (b[i + 2] << 8) | b[i + 3];
        if (marker == 0xC0 && i + 11 < jpeg.size()) {
            // Marker and length take 4 bytes, precision 1, height and width 4, component count 1;
            // the first component's id is then at 10 and its sampling factors at 11.
            out.luma_sampling = b[i + 11];
            break;
        }
        i += 2 + length;
    }
    return out;
}

TEST(JpegEncoder, WritesPlainBaselineJpegs) {
    const auto picture = mt::picture(64, 48, 5);
    struct Case {
        int quality;
        std::uint8_t luma_sampling;  // 0x22: chroma at half size, 0x11: full
    } cases[] = {{80, 0x22}, {89, 0x22}, {90, 0x11}, {95, 0x11}};
    for (const auto& c : cases) {
        auto jpeg = encode_jpeg(picture, c.quality);
        ASSERT_TRUE(jpeg) << jpeg.error().message;
        const auto layout = layout_of(*jpeg);
        EXPECT_EQ(layout.first_marker, 0xDB) << "no JFIF or EXIF segment, quality " << c.quality;
        EXPECT_EQ(layout.luma_sampling, c.luma_sampling) << "quality " << c.quality;

        auto back = decode_rgb_by_format(bytes_of(*jpeg));
        ASSERT_TRUE(back) << back.error().message;
        ASSERT_EQ(back->width, 64u);
        ASSERT_EQ(back->height, 48u);
        long total = 0;
        // Both bytes widen to int before the subtraction, so 3 - 5 counts as 2 and does not wrap.
        for (std::size_t i = 0; i < picture.pixels.size(); ++i) total += std::abs(picture.pixels[i] - back->pixels[i]);
        EXPECT_LT(static_cast<double>(total) / static_cast<double>(picture.pixels.size()), 8.0) << "quality " << c.quality;
    }
}

TEST(JpegEncoder, RefusesWhatNoJpegCanHold) {
    struct Case {
        DecodedRgb image;
        const char* error;
    } cases[] = {
        {DecodedRgb{std::vector<std::uint8_t>(3071), 32, 32}, "invalid RGB buffer length: got 3071, expected 3072"},
        {DecodedRgb{{}, 0, 0}, "invalid RGB buffer length: got 0, expected 0"},
        {DecodedRgb{std::vector<std::uint8_t>(65'501 * 3), 65'501, 1},
         "jpeg encode failed: image too large for JPEG (65501x1)"},
    };
    // 3071 is one byte short of 32 × 32 × 3. The 0 × 0 image is refused although its length
    // matches, and the third has its full 196,503 bytes, so its side alone is at fault.
    for (const auto& c : cases) {
        auto r = encode_jpeg(c.image, 80);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message, c.error);
    }
}

}  // namespace
