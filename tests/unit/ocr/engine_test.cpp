// The engine's model-file checks and scaling, and a real reading of the committed fixture with
// the PP-OCRv4 models (three recognitions in all: a few seconds on 2 cores under the sanitizers).
#include <gtest/gtest.h>

#include <fstream>

#include "common/temp_dir.hpp"
#include "media/image_decoder.hpp"
#include "media/jpeg_encoder.hpp"
#include "media/resampler.hpp"
#include "ocr/ocr_engine.hpp"
#include "platform/file_io.hpp"
#include "ocr_test_env.hpp"

using namespace qm::ocr;

namespace {

void write_size(const std::filesystem::path& p, std::size_t n) {
    std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

std::vector<std::string> texts(const std::vector<qm::TextLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.text);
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
    const auto refused = ocr_image_file(fixtures::fixture("lines.png"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "OCR 引擎未初始化");
}

TEST(OcrEngineFiles, ApplicationProcessNeverRecognises) {
    ASSERT_FALSE(ocr_worker_process().load());
    const auto r = ocr_image_file(fixtures::fixture("lines.png"));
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
    const auto lines = ocr_image_file(fixtures::fixture("lines.png"));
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
        const auto large = ocr_image_file(dir / "large.jpg");
        ASSERT_TRUE(large) << large.error().message;
        EXPECT_EQ(texts(*large), (std::vector<std::string>{"扫描收据", "Total 128.50", "Hello World"}));
    }
    // A page without text: no boxes, the whole photo read as one line yields nothing.
    const auto blank = ocr_image_file(fixtures::fixture("blank.jpg"));
    ASSERT_TRUE(blank) << blank.error().message;
    EXPECT_TRUE(blank->empty());
    const auto missing = ocr_image_file("/nonexistent/photo.jpg");
    EXPECT_FALSE(missing);
}
