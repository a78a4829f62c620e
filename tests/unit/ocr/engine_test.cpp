// The engine's model-file checks and scaling, and a real reading of the committed fixture with
// the PP-OCRv4 models (a few recognitions in all: a few seconds on 2 cores under the sanitizers).
#include <gtest/gtest.h>

#include <fstream>

#include "common/temp_dir.hpp"
#include "media/decode/image_decoder.hpp"
#include "media/decode/jpeg_encoder.hpp"
#include "media/decode/photo_file.hpp"
#include "media/decode/resampler.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "ocr/ocr_engine.hpp"
#include "platform/file_io.hpp"
#include "ocr_test_env.hpp"

using namespace qm::ocr;

namespace {

void write_size(const std::filesystem::path& p, std::size_t n) {
    std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

// A photo as the worker reads it: through its one PhotoFile.
qm::Result<std::vector<qm::TextLine>> read_photo(const std::filesystem::path& photo,
                                                 const std::filesystem::path& thumbnail_dir = {}) {
    qm::media::PhotoFile file(photo.string());
    return ocr_image_file(file, thumbnail_dir);
}

std::vector<std::string> texts(const std::vector<qm::TextLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.text);
    return out;
}

// The box around the dark pixels of rows [top, bottom), widened by `margin` within the picture.
qm::media::DecodedRgb crop_dark_box(const qm::media::DecodedRgb& img, std::uint32_t top, std::uint32_t bottom,
                                    std::uint32_t margin) {
    std::uint32_t x0 = img.width, x1 = 0;
    for (std::uint32_t y = top; y < bottom; ++y)
        for (std::uint32_t x = 0; x < img.width; ++x)
            if (img.pixels[(std::size_t{y} * img.width + x) * 3] < 128) x0 = std::min(x0, x), x1 = std::max(x1, x);
    x0 = x0 > margin ? x0 - margin : 0;
    x1 = std::min(img.width - 1, x1 + margin);
    qm::media::DecodedRgb out;
    out.width = x1 - x0 + 1;
    out.height = bottom - top;
    for (std::uint32_t y = top; y < bottom; ++y) {
        const auto* row = &img.pixels[(std::size_t{y} * img.width + x0) * 3];
        out.pixels.insert(out.pixels.end(), row, row + std::size_t{out.width} * 3);
    }
    return out;
}

}  // namespace

TEST(OcrEngineFiles, PresenceSizesAndDigests) {
    qm_test::TempDir dir("qm-ocr-files");
    EXPECT_FALSE(ocr_models_present(dir.path));
    write_size(dir / kDetModelFile, kMinModelBytes);
    write_size(dir / kRecModelFile, kMinModelBytes);
    write_size(dir / kDictFile, kMinDictBytes - 1);
    EXPECT_FALSE(ocr_models_present(dir.path));  // dictionary one byte short
    write_size(dir / kDictFile, kMinDictBytes);
    EXPECT_TRUE(ocr_models_present(dir.path));

    const std::vector<std::uint8_t> junk(16, 1);
    EXPECT_FALSE(verify_model_digest(kDetModelFile, junk));
    EXPECT_FALSE(verify_model_digest(kRecModelFile, junk));
    EXPECT_TRUE(verify_model_digest(kDictFile, junk));  // no expected digest

    // The application process: present but not genuine files never make OCR ready.
    ASSERT_FALSE(ocr_worker_process().load());
    ASSERT_TRUE(ensure_ocr_engine_ready(dir.path));
    EXPECT_FALSE(ocr_ready().load());
    EXPECT_FALSE(spawn_ocr_idle_unloader());
}

TEST(OcrEngineFiles, WorkerLoadStopsDegradedOnMissingOrShortFiles) {
    ocr_worker_process().store(true);
    qm_test::TempDir dir("qm-ocr-load");
    write_size(dir / kDetModelFile, kMinModelBytes - 1);
    write_size(dir / kRecModelFile, kMinModelBytes);
    EXPECT_TRUE(load_ocr_engine(dir.path));  // dictionary missing: degraded, no error
    write_size(dir / kDictFile, kMinDictBytes);
    EXPECT_TRUE(load_ocr_engine(dir.path));  // detection model short
    write_size(dir / kDetModelFile, kMinModelBytes);
    EXPECT_TRUE(ensure_ocr_engine_ready(dir.path));  // wrong digests
    EXPECT_FALSE(loaded_ocr_engine());
    EXPECT_FALSE(ocr_ready().load());
    const auto refused = read_photo(fixtures::fixture("lines.png"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "OCR 引擎未初始化");
}

TEST(OcrEngineFiles, ApplicationProcessNeverRecognises) {
    ASSERT_FALSE(ocr_worker_process().load());
    const auto r = read_photo(fixtures::fixture("lines.png"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "OCR 引擎不在主进程（进程隔离模式，应经 worker 池推理）");
}

TEST(OcrEngineScale, LongestSideRule) {
    struct Case {
        std::uint32_t w, h, bound, want_w, want_h;
    };
    const Case cases[] = {{4000, 3000, 1280, 1280, 960}, {1280, 720, 1280, 1280, 720}, {3000, 1, 1280, 1280, 1}};
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> px(std::size_t{c.w} * c.h * 3, 90);
        auto r = scale_for_ocr(px, c.w, c.h, c.bound);
        ASSERT_TRUE(r) << c.w;
        EXPECT_EQ(r->width, c.want_w);
        EXPECT_EQ(r->height, c.want_h);
        EXPECT_EQ(r->pixels.size(), std::size_t{c.want_w} * c.want_h * 3);
    }
    EXPECT_EQ(scale_for_ocr({}, 0, 0, 960).error().message, "图像尺寸为 0");
    EXPECT_EQ(scale_for_ocr(std::vector<std::uint8_t>(5), 10, 10, 960).error().message, "构造图像缓冲失败: 10x10");
}

// The real models: the fixture's Chinese and Latin lines come back top to bottom, spaces kept.
TEST(OcrRealModels, ReadsTheFixtureLinesInOrder) {
    ocr_worker_process().store(true);
    ASSERT_TRUE(load_ocr_engine(fixtures::model_dir(), EngineSizing{1, 2}));
    ASSERT_TRUE(loaded_ocr_engine()) << "models missing in " << fixtures::model_dir();
    EXPECT_TRUE(ocr_ready().load());
    const auto lines = read_photo(fixtures::fixture("lines.png"));
    ASSERT_TRUE(lines) << lines.error().message;
    EXPECT_EQ(texts(*lines), (std::vector<std::string>{"扫描收据", "Total 128.50", "Hello World"}));
    for (const auto& l : *lines) {
        EXPECT_GT(l.confidence, 0.8f) << l.text;
        EXPECT_LE(l.confidence, 1.f) << l.text;
    }
    // A camera-sized JPEG is shrunk on load before its Lanczos pass and reads the same lines.
    {
        qm_test::TempDir dir("qm-ocr-large");
        auto bytes = qm::platform::read_file(fixtures::fixture("receipt.jpg"));
        ASSERT_TRUE(bytes);
        auto small = qm::media::decode_image_bytes(
            std::vector<std::uint8_t>(bytes->begin(), bytes->end()), fixtures::fixture("receipt.jpg"));
        ASSERT_TRUE(small) << small.error().message;
        const std::uint32_t w = small->width * 3, h = small->height * 3;
        auto big = qm::resample({small->pixels, small->width, small->height, 3}, w, h, qm::kTriangle);
        ASSERT_TRUE(big);
        auto jpeg = qm::media::encode_jpeg({std::move(*big), w, h}, 92);
        ASSERT_TRUE(jpeg);
        std::ofstream(dir / "large.jpg", std::ios::binary) << *jpeg;
        const auto large = read_photo(dir / "large.jpg");
        ASSERT_TRUE(large) << large.error().message;
        EXPECT_EQ(texts(*large), (std::vector<std::string>{"扫描收据", "Total 128.50", "Hello World"}));
    }
    // A page without text: no boxes, the whole photo read as one line yields nothing.
    const auto blank = read_photo(fixtures::fixture("blank.jpg"));
    ASSERT_TRUE(blank) << blank.error().message;
    EXPECT_TRUE(blank->empty());
    const auto missing = read_photo("/nonexistent/photo.jpg");
    EXPECT_FALSE(missing);
}

// The thumbnail screens a photo for text only while it shows the photo's current picture: one
// older than the photo (saved over in place) counts as missing, so the photo is read in full.
TEST(OcrRealModels, OnlyACurrentThumbnailScreensThePhoto) {
    ocr_worker_process().store(true);
    ASSERT_TRUE(load_ocr_engine(fixtures::model_dir(), EngineSizing{1, 2}));
    ASSERT_TRUE(loaded_ocr_engine()) << "models missing in " << fixtures::model_dir();
    qm_test::TempDir dir("qm-ocr-thumb");
    // The fixture's last line shrunk to 7 pixels high: below what detection finds, so the screen
    // passes it as blank while a full read recognises the whole picture as one line.
    const auto photo = dir / "note.jpg";
    {
        auto bytes = qm::platform::read_file(fixtures::fixture("lines.png"));
        ASSERT_TRUE(bytes);
        auto lines = qm::media::decode_image_bytes(std::vector<std::uint8_t>(bytes->begin(), bytes->end()),
                                                   fixtures::fixture("lines.png"));
        ASSERT_TRUE(lines) << lines.error().message;
        const auto line = crop_dark_box(*lines, 188, 226, 4);
        const std::uint32_t h = 7, w = line.width * h / line.height;
        auto small = qm::resample({line.pixels, line.width, line.height, 3}, w, h, qm::kTriangle);
        ASSERT_TRUE(small);
        auto jpeg = qm::media::encode_jpeg({std::move(*small), w, h}, 100);
        ASSERT_TRUE(jpeg);
        std::ofstream(photo, std::ios::binary) << *jpeg;
    }
    const auto whole = read_photo(photo);
    ASSERT_TRUE(whole) << whole.error().message;
    ASSERT_FALSE(whole->empty()) << "the full read finds the line";

    const auto thumbnails = dir / "thumbnails";
    const std::filesystem::path thumb = qm::media::ThumbnailLayout(thumbnails).thumbnail_path_for(photo.string());
    std::filesystem::create_directories(thumb.parent_path());
    std::filesystem::copy_file(fixtures::fixture("blank.jpg"), thumb);  // the blank page it was before
    const auto now = std::filesystem::file_time_type::clock::now();
    struct Case {
        const char* why;
        std::chrono::minutes thumb_age;  // negative: after now
        bool screened;
    } cases[] = {
        {"a thumbnail made after the photo screens it", std::chrono::minutes(-1), true},
        {"a thumbnail from before the photo was saved over does not", std::chrono::minutes(60), false},
    };
    for (const auto& c : cases) {
        std::filesystem::last_write_time(thumb, now - c.thumb_age);
        const auto r = read_photo(photo, thumbnails);
        ASSERT_TRUE(r) << c.why << ": " << r.error().message;
        EXPECT_EQ(texts(*r), c.screened ? std::vector<std::string>{} : texts(*whole)) << c.why;
    }
}
