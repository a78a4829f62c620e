// Box geometry and the detection post-processing on hand-made probability maps.
#include <gtest/gtest.h>

#include <vector>

#include "ocr/box_geometry.hpp"
#include "ocr/text_detection.hpp"

using namespace qm::ocr;

namespace {

// Builds a row-major probability map that is 0 outside the rectangles and p inside them. Each
// rectangle is {x0, y0, x1, y1} with the right and bottom edges left out, so {20, 30, 120, 50}
// covers 100 × 20 pixels.
std::vector<float> map_with_rects(std::uint32_t w, std::uint32_t h,
                                  std::initializer_list<std::array<std::uint32_t, 4>> rects, float p = 0.9f) {
    std::vector<float> map(std::size_t{w} * h, 0.f);
    for (const auto& [x0, y0, x1, y1] : rects) {
        for (auto y = y0; y < y1; ++y) {
            for (auto x = x0; x < x1; ++x) map[std::size_t{y} * w + x] = p;
        }
    }
    return map;
}

}  // namespace

TEST(BoxGeometry, CornersComeTopLeftClockwiseWhateverTheInputOrder) {
    const Quad want{PointF{1, 2}, PointF{9, 2}, PointF{9, 7}, PointF{1, 7}};
    // The corners in the wanted order, shuffled, and listed the other way round from the bottom
    // left.
    const Quad inputs[] = {
        {want[0], want[1], want[2], want[3]},
        {want[2], want[0], want[3], want[1]},
        {want[3], want[2], want[1], want[0]},
    };
    for (const auto& q : inputs) EXPECT_EQ(order_corners(q), want);
}

TEST(BoxGeometry, MinAreaBoxFitsAxisAlignedAndRotatedPointSets) {
    // The last two points lie in the middle of the long edges and must not change the box. Its
    // short side is 15 - 5 = 10.
    const std::vector<PointF> rect{{10, 5}, {30, 5}, {30, 15}, {10, 15}, {20, 5}, {20, 15}};
    const auto fit = min_area_box(rect);
    EXPECT_EQ(fit.corners, (Quad{PointF{10, 5}, PointF{30, 5}, PointF{30, 15}, PointF{10, 15}}));
    EXPECT_FLOAT_EQ(fit.short_side, 10.f);

    // Each side is √(10² + 10²) ≈ 14.142. A box kept parallel to the axes would measure 20, so
    // this shows that the fit does rotate.
    const std::vector<PointF> diamond{{10, 0}, {20, 10}, {10, 20}, {0, 10}};
    EXPECT_NEAR(min_area_box(diamond).short_side, 14.142f, 1e-3);

    EXPECT_EQ(min_area_box(std::vector<PointF>{{1, 1}, {2, 2}}).short_side, 0.f);  // fewer than three points
    EXPECT_EQ(min_area_box(std::vector<PointF>{{3, 3}, {3, 3}, {3, 3}}).short_side, 0.f);  // no edge
}

TEST(BoxGeometry, ScaleBoxRoundsHalvesAwayAndClampsIntoThePhoto) {
    // With both factors at 2, 100.4 becomes 200.8 and rounds to 201, and 50.5 becomes 101. The
    // second corner lands at (4000, -6) and is pulled back to (1919, 0), the last column and first
    // row of the photo.
    const Quad q{PointF{100.4f, 50.5f}, PointF{2000, -3}, PointF{5, 5}, PointF{0, 0}};
    const Quad s = scale_box(q, 2.f, 2.f, 1920, 1080);
    EXPECT_EQ(s[0], (PointF{201, 101}));
    EXPECT_EQ(s[1], (PointF{1919, 0}));
    // A photo without pixels has no last column or row, and the corner falls back to 0.
    EXPECT_EQ(scale_box(q, 1.f, 1.f, 0, 0)[1], (PointF{0, 0}));
}

TEST(TextDetection, BordersComeInRasterOrder) {
    // Three blobs: bottom-left, top-right, top-left; a ring (outer then hole) lower down.
    const std::uint32_t w = 40, h = 40;
    std::vector<std::uint8_t> bmp(w * h, 0);
    // Right and bottom edges are left out. Calls overwrite earlier ones, so the ring's hole has to
    // be cleared after the ring is filled.
    auto fill = [&](int x0, int y0, int x1, int y1, std::uint8_t v) {
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) bmp[y * w + x] = v;
        }
    };
    fill(2, 2, 8, 6, 255);     // A: top-left
    fill(20, 3, 30, 7, 255);   // B: top-right, starts one row lower
    fill(2, 12, 8, 16, 255);   // C
    fill(10, 22, 30, 36, 255);  // D: ring
    fill(14, 26, 26, 32, 0);
    const auto borders = trace_borders(bmp, w, h);
    // Three solid blobs give one border each and the ring gives two. The check must stop the test,
    // since the lines below index all five.
    ASSERT_EQ(borders.size(), 5u);
    EXPECT_EQ(borders[0].front(), (PointI{2, 2}));
    EXPECT_EQ(borders[1].front(), (PointI{20, 3}));
    EXPECT_EQ(borders[2].front(), (PointI{2, 12}));
    EXPECT_EQ(borders[3].front(), (PointI{10, 22}));  // the ring's outer border before its hole
    // A hole's border runs over the ring's own pixels: the hole starts at x = 14, so its border
    // starts one pixel to the left, at 13.
    EXPECT_EQ(borders[4].front(), (PointI{13, 26}));  // the hole, met on its first row
}

TEST(TextDetection, InputIsScaledDownOnlyPaddedTo32AndNormalised) {
    struct Case {
        std::uint32_t w, h, pw, ph;
        float scale;
    };
    // The longer side is limited to 960, then both sides are rounded up to a multiple of 32. 1920
    // × 1080 at 0.5 gives 960 × 540, padded to 960 × 544; 4000 × 3000 at 0.24 gives 960 × 720,
    // padded to 960 × 736. 500 × 300 is not enlarged, only padded.
    const Case cases[] = {{500, 300, 512, 320, 1.f}, {1920, 1080, 960, 544, 0.5f}, {4000, 3000, 960, 736, 0.24f}};
    for (const auto& c : cases) {
        qm::media::DecodedRgb photo{std::vector<std::uint8_t>(std::size_t{c.w} * c.h * 3, 255), c.w, c.h};
        const auto in = prepare_det_input(photo);
        ASSERT_TRUE(in) << c.w;
        EXPECT_EQ(in->padded_width, c.pw) << c.w;
        EXPECT_EQ(in->padded_height, c.ph) << c.w;
        EXPECT_FLOAT_EQ(in->scale, c.scale);
        // The tensor holds the three channels one after another. The last value of each plane is
        // the bottom right pixel, which is padding in all three cases because each height is
        // padded.
        const std::size_t plane = std::size_t{c.pw} * c.ph;
        // The padding is normalised black: -mean / std per channel.
        EXPECT_NEAR(in->tensor[plane - 1], -2.1179f, 1e-4);
        EXPECT_NEAR(in->tensor[2 * plane - 1], -2.0357f, 1e-4);
        EXPECT_NEAR(in->tensor[3 * plane - 1], -1.8044f, 1e-4);
        EXPECT_NEAR(in->tensor[0], (1.f - 0.485f) / 0.229f, 1e-4);
    }
    // The scale is 960 / 2000 = 0.48, which leaves less than half a pixel of the width of 1.
    qm::media::DecodedRgb thin{std::vector<std::uint8_t>(2000 * 3, 0), 1, 2000};
    EXPECT_FALSE(prepare_det_input(thin));  // resizes to a zero side
    EXPECT_FALSE(prepare_det_input(qm::media::DecodedRgb{{}, 0, 10}));
}

TEST(TextDetection, ProbabilityMapBecomesExpandedBoxesInPhotoPixels) {
    const std::uint32_t w = 200, h = 100;
    DetInput in;
    // One map pixel stands for two photo pixels, so the 200 × 100 map covers the 400 × 200 photo
    // exactly.
    in.scale = 0.5f;
    in.photo_width = 400;
    in.photo_height = 200;
    struct Case {
        const char* why;
        std::vector<float> map;
        float threshold;
        std::size_t boxes;
    };
    // The case at 0.3 uses a score threshold of 0.05, so only the pixel cut-off can drop it. The
    // last two use 0.5, which a float holds exactly, so the comparison with an equal threshold is
    // a true tie.
    const Case cases[] = {
        {"one text line", map_with_rects(w, h, {{{20, 30, 120, 50}}}), 0.6f, 1},
        {"two lines", map_with_rects(w, h, {{{20, 10, 120, 20}}, {{20, 60, 150, 75}}}), 0.6f, 2},
        {"a blob 2 pixels thick is noise", map_with_rects(w, h, {{{20, 30, 120, 32}}}), 0.6f, 0},
        {"exactly 0.3 is background", map_with_rects(w, h, {{{20, 30, 120, 50}}}, 0.3f), 0.05f, 0},
        {"a score below the threshold is dropped", map_with_rects(w, h, {{{20, 30, 120, 50}}}, 0.5f), 0.6f, 0},
        {"a score equal to the threshold is kept", map_with_rects(w, h, {{{20, 30, 120, 50}}}, 0.5f), 0.5f, 1},
    };
    for (const auto& c : cases) {
        const auto boxes = boxes_from_map(c.map, w, h, in, c.threshold);
        ASSERT_EQ(boxes.size(), c.boxes) << c.why;
    }
    const auto one = boxes_from_map(cases[0].map, w, h, in, 0.6f);
    ASSERT_EQ(one.size(), 1u);
    const auto& b = one[0].corners;
    EXPECT_NEAR(one[0].score, 0.9f, 1e-5);
    // The unclip grows the 100 × 20 blob by area·2/perimeter ≈ 16.7 map pixels a side.
    EXPECT_LT(b[0].x, 20 * 2 - 20);
    // The right edge at map column 120 is photo column 240 and grows by about 33 photo pixels. The
    // four bounds ask for more than 20, which proves the growth without fixing its exact size.
    EXPECT_GT(b[2].x, 120 * 2 + 20);
    EXPECT_LT(b[0].y, 30 * 2 - 20);
    EXPECT_GT(b[2].y, 50 * 2 + 20);
    EXPECT_EQ(b[0].y, b[1].y);  // axis-aligned, top-left first
    // Boxes stay inside the photo, whose last column is 400 - 1 = 399.
    EXPECT_LE(b[2].x, 399.f);
}
