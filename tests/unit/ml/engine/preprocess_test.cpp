// The resampler's filters and the CLIP input: values, flat and odd-sized pictures, formats.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "unit/ml/clip_test_env.hpp"
#include "media/decode/resampler.hpp"
#include "ml/engine/image_preprocess.hpp"

namespace {

using namespace qm::ml;

// The expected values are exact binary fractions. Catmull-Rom at 0.5 is 1.5 x 0.125 - 2.5 x 0.25 +
// 1 = 0.5625, and at 1.5 it is negative, which makes overshoot possible. The triangle is 1 - |x|
// down to 0.
TEST(Filters, CatmullRomAndTriangleShapes) {
    const struct {
        double x, catmull, triangle;
    } cases[] = {
        {0.0, 1.0, 1.0},       {0.5, 0.5625, 0.5},   {-0.5, 0.5625, 0.5},  {1.0, 0.0, 0.0},
        {1.5, -0.0625, 0.0},   {-1.5, -0.0625, 0.0}, {2.0, 0.0, 0.0},      {2.5, 0.0, 0.0},
        {0.25, 0.8671875, 0.75},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(qm::catmull_rom_kernel(c.x), c.catmull) << c.x;
        EXPECT_DOUBLE_EQ(qm::triangle_kernel(c.x), c.triangle) << c.x;
    }
    // Beyond its support a kernel is 0, so source pixels farther away add nothing.
    EXPECT_EQ(qm::kCatmullRom.support, 2.0);
    EXPECT_EQ(qm::kTriangle.support, 1.0);
}

// A flat picture stays flat only if the weights of each output pixel add up to 1, also at the
// borders where part of the kernel falls outside. The sizes cover enlarging, shrinking, no change,
// and 37x3001, which grows in width while it shrinks in height.
TEST(Resampler, FlatPicturesStayFlatAtEverySize) {
    const struct {
        std::uint32_t w, h, dw, dh;
    } sizes[] = {{1, 1, 224, 224}, {640, 480, 224, 224}, {37, 3001, 224, 224}, {224, 224, 224, 224}, {5, 7, 3, 2}};
    for (const auto* filter : {&qm::kCatmullRom, &qm::kTriangle}) {
        for (const auto& s : sizes) {
            std::vector<std::uint8_t> px(static_cast<std::size_t>(s.w) * s.h * 3);
            for (std::size_t i = 0; i < px.size(); i += 3) px[i] = 10, px[i + 1] = 200, px[i + 2] = 255;
            auto out = qm::resample({px, s.w, s.h, 3}, s.dw, s.dh, *filter);
            ASSERT_TRUE(out) << out.error().message;
            for (std::size_t i = 0; i < out->size(); i += 3) {
                ASSERT_EQ((*out)[i], 10) << s.w << "x" << s.h;
                ASSERT_EQ((*out)[i + 1], 200);
                ASSERT_EQ((*out)[i + 2], 255);
            }
        }
    }
}

TEST(Resampler, SameSizeIsExactAndHalvesKeepTheirSide) {
    std::vector<std::uint8_t> px(8 * 4);
    // The 32 values run from 0 to 217 without wrapping and are all different, so a moved or
    // blended pixel would show.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7);
    auto same = qm::resample({px, 8, 4, 1}, 8, 4, qm::kCatmullRom);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, px);  // the kernel is 1 at 0 and 0 at every other integer

    // Left half black, right half white, shrunk 4:1: the outer columns keep their colour and
    // the Catmull-Rom lobes overshoot only where the halves meet (clamped to the byte range).
    std::vector<std::uint8_t> halves(400 * 10);
    for (std::uint32_t y = 0; y < 10; ++y)
        for (std::uint32_t x = 200; x < 400; ++x) halves[y * 400 + x] = 255;
    // The halves meet at output column 50. At 4:1 the kernel reaches 2 x 4 = 8 source pixels, or 2
    // output columns, so columns 40 and 60 see one colour only.
    auto small = qm::resample({halves, 400, 10, 1}, 100, 10, qm::kCatmullRom);
    ASSERT_TRUE(small);
    EXPECT_EQ((*small)[0], 0);
    EXPECT_EQ((*small)[99], 255);
    EXPECT_EQ((*small)[40], 0);
    EXPECT_EQ((*small)[60], 255);
}

// In the last two calls the 10 bytes are more than the source needs (4 and 5), so the refusal
// comes from the zero target and from the channel count, not from the buffer length.
TEST(Resampler, RefusesBadSources) {
    std::vector<std::uint8_t> px(10);
    EXPECT_FALSE(qm::resample({px, 4, 4, 3}, 2, 2, qm::kTriangle)) << "buffer shorter than 4x4x3";
    EXPECT_FALSE(qm::resample({px, 0, 4, 1}, 2, 2, qm::kTriangle)) << "zero width";
    EXPECT_FALSE(qm::resample({px, 2, 2, 1}, 0, 2, qm::kTriangle)) << "zero target";
    EXPECT_FALSE(qm::resample({px, 1, 1, 5}, 2, 2, qm::kTriangle)) << "five channels";
}

// Black gives -mean / std and white gives (1 - mean) / std for each channel.
TEST(Normalisation, BlackAndWhitePixels) {
    const float black[3] = {-1.7922626f, -1.7520971f, -1.4802198f};
    const float white[3] = {1.9303361f, 2.0748837f, 2.1458969f};
    for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_NEAR(normalize_clip_value(0, c), black[c], 1e-6f);
        EXPECT_NEAR(normalize_clip_value(255, c), white[c], 1e-6f);
        // Exact equality fixes the order of the float steps: divide by 255, subtract the mean,
        // divide by the deviation. A rearranged formula could round differently.
        EXPECT_EQ(normalize_clip_value(128, c), (128.0f / 255.0f - kClipMean[c]) / kClipStd[c]);
    }
}

// Every value of each plane of one preprocessed image equals `expect[plane]`.
void expect_planes(std::span<const float> slot, const float expect[3], const char* why) {
    // The layout is planar, with all values of one channel before the next. ASSERT_EQ leaves only
    // this helper at the first difference; the calling test goes on.
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t k = 0; k < kClipPlaneValues; ++k)
            ASSERT_EQ(slot[c * kClipPlaneValues + k], expect[c]) << why << " plane " << c << " pixel " << k;
}

// r, g, b are what is encoded and er, eg, eb the colour expected after decoding. They differ only
// for the grey picture, where the single value 90 has to appear in all three planes.
TEST(Preprocess, FlatPicturesOfEveryShapeAndKind) {
    using qm::ml::testing::encode_png;
    const struct {
        int w, h, channels;
        std::uint8_t r, g, b;
        std::uint8_t er, eg, eb;
        const char* why;
    } cases[] = {
        {1, 1, 3, 12, 34, 56, 12, 34, 56, "1x1 fills the square"},
        {4000, 3000, 3, 200, 100, 0, 200, 100, 0, "4000x3000 photo stretched"},
        {50, 70, 1, 90, 0, 0, 90, 90, 90, "grey copied into three channels"},
        {30, 20, 4, 250, 5, 60, 250, 5, 60, "alpha 0 ignored, colour kept"},
        {224, 224, 3, 0, 0, 0, 0, 0, 0, "black"},
        {224, 224, 3, 255, 255, 255, 255, 255, 255, "white"},
    };
    for (const auto& c : cases) {
        const auto png = encode_png(c.w, c.h, c.channels, c.r, c.g, c.b);
        ASSERT_FALSE(png.empty());
        std::vector<float> slot(kClipImageValues, 0.0f);
        auto ok = preprocess_image(0, png, slot);
        ASSERT_TRUE(ok) << c.why << ": " << ok.error().message;
        // The planes are compared exactly, so decoding and resizing may not shift a flat colour by
        // even one byte step.
        const float expect[3] = {normalize_clip_value(c.er, 0), normalize_clip_value(c.eg, 1), normalize_clip_value(c.eb, 2)};
        expect_planes(slot, expect, c.why);
    }
}

TEST(Preprocess, BatchFailsWithTheBadImagesPosition) {
    const auto png = qm::ml::testing::encode_png(16, 16, 3, 1, 2, 3);
    // Half of a valid PNG still starts like a picture, so the failure comes from the missing data
    // and not from an unknown format.
    std::vector<std::uint8_t> truncated(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
    std::vector<std::vector<std::uint8_t>> five{png, png, truncated, png, png};
    std::vector<float> buffer(5 * kClipImageValues, 0.0f);
    auto r = preprocess_batch(five, buffer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("Failed to decode image 2: ", 0), 0u) << r.error().message;

    std::vector<std::vector<std::uint8_t>> good{png, png};
    // The span is cut to two slots, one for each image, from the buffer made for five.
    ASSERT_TRUE(preprocess_batch(good, std::span<float>(buffer).first(2 * kClipImageValues)));
    const float expect[3] = {normalize_clip_value(1, 0), normalize_clip_value(2, 1), normalize_clip_value(3, 2)};
    // The second slot starts kClipImageValues into the buffer, so this also checks where the batch
    // puts each image.
    expect_planes(std::span<const float>(buffer).subspan(kClipImageValues, kClipImageValues), expect, "slot 1");
}

// The single-image path has no position to report, so its prefix carries no number, unlike the
// batch text.
TEST(Preprocess, SingleImageHasUnindexedTexts) {
    auto bad = preprocess_single(std::vector<std::uint8_t>{1, 2, 3, 4});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message.rfind("Failed to decode image: ", 0), 0u) << bad.error().message;
}

}  // namespace
