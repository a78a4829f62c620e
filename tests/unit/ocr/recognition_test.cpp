// Cropping a quadrilateral into the recognition input, and CTC decoding.
#include <gtest/gtest.h>

#include <vector>

#include "ocr/paddle_ocr_engine.hpp"
#include "ocr/text_recognition.hpp"

using namespace qm::ocr;

namespace {

qm::media::DecodedRgb grey_photo(std::uint32_t w, std::uint32_t h) {
    return {std::vector<std::uint8_t>(std::size_t{w} * h * 3, 128), w, h};
}

Quad rect(float x, float y, float w, float h) { return {PointF{x, y}, PointF{x + w, y}, PointF{x + w, y + h}, PointF{x, y + h}}; }

// One step a class: the class gets `v`, the others 0.
std::vector<float> steps(std::initializer_list<int> classes, std::size_t c, float v = 0.9f) {
    std::vector<float> m;
    for (int k : classes) {
        std::vector<float> row(c, 0.f);
        row[k] = v;
        m.insert(m.end(), row.begin(), row.end());
    }
    return m;
}

}  // namespace

TEST(TextRecognition, CropWidthFollowsTheBoxShape) {
    const auto photo = grey_photo(400, 300);
    struct Case {
        const char* why;
        Quad q;
        std::optional<std::uint32_t> fixed;
        std::uint32_t width;
    };
    const Case cases[] = {
        {"100 x 20 at height 48", rect(10, 10, 100, 20), std::nullopt, 240},
        {"200 x 30", rect(10, 10, 200, 30), std::nullopt, 320},
        {"20 x 30 is turned upright", rect(10, 10, 20, 30), std::nullopt, 72},
        {"30 x 20 is not turned", rect(10, 10, 30, 20), std::nullopt, 72},
        {"a fixed width is the tensor width", rect(10, 10, 30, 20), 100u, 100},
        {"corner order does not matter", Quad{PointF{110, 30}, PointF{10, 10}, PointF{10, 30}, PointF{110, 10}},
         std::nullopt, 240},
    };
    for (const auto& c : cases) {
        auto crop = crop_text_region(photo, c.q, 48, c.fixed);
        ASSERT_TRUE(crop) << c.why;
        EXPECT_EQ(crop->width, c.width) << c.why;
        EXPECT_EQ(crop->data.size(), std::size_t{3} * 48 * c.width) << c.why;
    }
    // The columns past the resized crop stay 0.0 under a fixed width.
    auto padded = crop_text_region(photo, rect(10, 10, 30, 20), 48, 100u);
    ASSERT_TRUE(padded);
    EXPECT_NEAR(padded->data[0], (128 / 255.f - 0.5f) * 2, 1e-5);
    EXPECT_EQ(padded->data[99], 0.f);
}

TEST(TextRecognition, DegenerateAndUnprojectableBoxesAreRefused) {
    const auto photo = grey_photo(200, 200);
    struct Case {
        const char* why;
        Quad q;
        OcrErrorKind kind;
    };
    const Case cases[] = {
        {"area 9.9", rect(10, 10, 9.9f, 1), OcrErrorKind::degenerate},
        {"collinear", Quad{PointF{0, 0}, PointF{10, 10}, PointF{20, 20}, PointF{30, 30}}, OcrErrorKind::degenerate},
        {"not finite", Quad{PointF{0, 0}, PointF{NAN, 0}, PointF{10, 10}, PointF{0, 10}}, OcrErrorKind::degenerate},
    };
    for (const auto& c : cases) {
        auto crop = crop_text_region(photo, c.q, 48, std::nullopt);
        ASSERT_FALSE(crop) << c.why;
        EXPECT_EQ(crop.error().kind, c.kind) << c.why;
        EXPECT_EQ(crop.error().display(), "degenerate text region: degenerate text region bbox");
    }
    EXPECT_TRUE(crop_text_region(photo, rect(10, 10, 10, 1), 48, std::nullopt));  // area exactly 10
    const std::array<PointD, 4> line{PointD{0, 0}, PointD{1, 1}, PointD{2, 2}, PointD{3, 3}};
    EXPECT_FALSE(solve_perspective(line, line));
}

TEST(TextRecognition, PerspectiveMapsTheCornersExactly) {
    const std::array<PointD, 4> from{PointD{0, 0}, PointD{100, 0}, PointD{100, 20}, PointD{0, 20}};
    const std::array<PointD, 4> to{PointD{12, 7}, PointD{118, 15}, PointD{110, 41}, PointD{9, 30}};
    const auto h = solve_perspective(from, to);
    ASSERT_TRUE(h);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& m = *h;
        const double d = m[6] * from[i].x + m[7] * from[i].y + m[8];
        EXPECT_NEAR((m[0] * from[i].x + m[1] * from[i].y + m[2]) / d, to[i].x, 1e-6);
        EXPECT_NEAR((m[3] * from[i].x + m[4] * from[i].y + m[5]) / d, to[i].y, 1e-6);
    }
}

TEST(CtcDecode, GreedyDecodingTable) {
    const std::vector<std::string> keys{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
    struct Case {
        const char* why;
        std::vector<float> m;
        std::size_t classes;
        bool space_is_last;
        std::string text;
    };
    const Case cases[] = {
        {"blank separates repeats", steps({3, 3, 0, 3, 5, 5}, 11), 11, false, "cce"},
        {"only blanks", steps({0, 0, 0}, 11), 11, false, ""},
        {"out of range is dropped", steps({12, 12, 12, 0, 12}, 13), 13, false, ""},
        {"the class after the keys is a space (keys + 2 classes)", steps({1, 11, 2}, 12), 12, true, "a b"},
        {"without the mend it is dropped", steps({1, 11, 2}, 12), 12, false, "ab"},
    };
    for (const auto& c : cases) {
        const auto line = ctc_decode(c.m, c.m.size() / c.classes, c.classes, keys, c.space_is_last);
        EXPECT_EQ(line.text, c.text) << c.why;
        EXPECT_FLOAT_EQ(line.score, c.text.empty() ? 0.f : 0.9f) << c.why;
    }
    // On a tie the higher class wins.
    std::vector<float> tie(11, 0.f);
    tie[2] = tie[4] = 0.5f;
    EXPECT_EQ(ctc_decode(tie, 1, 11, keys).text, "d");
}

TEST(EngineFrame, DictionaryAndGeometryRules) {
    auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    EXPECT_EQ(*parse_keys(bytes("a\nb\n")), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*parse_keys(bytes("a\nb")), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*parse_keys(bytes("a\r\n\r\nb\r\n")), (std::vector<std::string>{"a", "", "b"}));
    const auto bad = parse_keys(bytes("a\n\xff\n"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, OcrErrorKind::utf8);

    using Dims = std::optional<std::vector<std::int64_t>>;
    EXPECT_EQ(rec_geometry_from(Dims{{-1, 3, 48, -1}}).height, 48u);
    EXPECT_FALSE(rec_geometry_from(Dims{{-1, 3, 48, -1}}).fixed_width);
    EXPECT_EQ(rec_geometry_from(Dims{{1, 3, 32, 100}}).fixed_width, 100u);
    EXPECT_EQ(rec_geometry_from(std::nullopt).fixed_width, 320u);
    EXPECT_EQ(rec_geometry_from(Dims{{-1, 3, -1, -1}}).height, 1u);

    EXPECT_EQ(engine_sizing_for(8).rec_sessions, 4u);
    EXPECT_EQ(engine_sizing_for(8).intra_threads, 4u);
    EXPECT_EQ(engine_sizing_for(3).rec_sessions, 1u);
    EXPECT_EQ(engine_sizing_for(1).intra_threads, 2u);
}
