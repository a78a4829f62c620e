// The engine on the real runtime with the generated tiny models: a colour word finds photos
// of that colour first, in both languages; the probe child's body on each provider.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "unit/ml/clip_test_env.hpp"
#include "ml/engine/clip_engine.hpp"
#include "ml/runtime/device_lost.hpp"
#include "ml/engine/ep_probe.hpp"
#include "ml/engine/ep_select.hpp"
#include "ml/engine/clip_session.hpp"
#include "core/shared_state.hpp"

namespace {

using namespace qm::ml;
using qm::ml::testing::clip;

// For vectors of length one this is the cosine similarity, so a result near 1 means that both
// point the same way. The loop is bounded by a alone, so b must be at least as long.
float dot(const Embedding& a, const Embedding& b) {
    float s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

TEST(TinyModels, ColourWordsRankPhotosOfThatColourFirst) {
    qm::ml::testing::fresh_clip_state();
    ASSERT_TRUE(clip().load(qm::ml::testing::tiny_model_dir()));
    EXPECT_EQ(clip().execution_provider(), "CPU");

    using qm::ml::testing::encode_png;
    // The position of a photo in this list is the number that the query cases below expect as the
    // best match.
    const std::vector<std::vector<std::uint8_t>> photos{
        encode_png(64, 48, 3, 220, 30, 25),  // red
        encode_png(40, 40, 3, 30, 180, 40),  // green
        encode_png(80, 20, 3, 25, 50, 230),  // blue
        encode_png(30, 30, 3, 245, 240, 245),  // white
    };
    auto images = clip().embed_images(photos);
    ASSERT_TRUE(images) << images.error().message;
    ASSERT_EQ(images->size(), 4u);

    const struct {
        std::vector<std::string> queries;
        std::size_t photo;
    } cases[] = {
        {{"红色", "red", "一张红色的照片", "RED"}, 0},
        {{"绿色", "green"}, 1},
        {{"蓝色", "blue", "Blue sky"}, 2},
        {{"白色", "white"}, 3},
    };
    for (const auto& c : cases) {
        auto texts = clip().embed_texts(c.queries);
        ASSERT_TRUE(texts) << texts.error().message;
        for (std::size_t q = 0; q < c.queries.size(); ++q) {
            // Finds the photo with the highest score for this query; the comparison is strict, so
            // the earlier photo wins a tie.
            std::size_t best = 0;
            for (std::size_t p = 1; p < images->size(); ++p)
                if (dot((*texts)[q], (*images)[p]) > dot((*texts)[q], (*images)[best])) best = p;
            EXPECT_EQ(best, c.photo) << c.queries[q];
        }
    }

    // The single-item paths agree with the batches.
    auto one = clip().embed_image(photos[2]);
    ASSERT_TRUE(one);
    EXPECT_NEAR(dot(*one, (*images)[2]), 1.0f, 1e-4f);
    auto word = clip().embed_text("red");
    ASSERT_TRUE(word);
    EXPECT_NEAR(dot(*word, (*clip().embed_texts(std::vector<std::string>{"red"}))[0]), 1.0f, 1e-3f);

    // Raw RGB input must have exactly this many bytes per image. Only the number of results is
    // checked, so the content can be all zeros.
    std::vector<std::vector<std::uint8_t>> rgb(2, std::vector<std::uint8_t>(150528, 0));
    auto from_rgb = clip().embed_images_rgb(rgb);
    ASSERT_TRUE(from_rgb) << from_rgb.error().message;
    EXPECT_EQ(from_rgb->size(), 2u);
    EXPECT_EQ(clip().load(qm::ml::testing::tiny_model_dir()).has_value(), true) << "second call is cheap";
}

// The nice value of each thread of this process, read from /proc.
std::vector<int> thread_nice_values() {
    std::vector<int> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');  // the name may hold spaces and parentheses
        // A thread can end between the listing and the read; its text is then empty, holds no
        // parenthesis and is skipped.
        if (close == std::string::npos) continue;
        // The name is field 2, so the text after ") " begins with field 3. Counting on from there,
        // field 19 is the nice value.
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 19 && fields >> field; ++i) {
            if (i == 19) out.push_back(std::stoi(field));
        }
    }
    return out;
}

TEST(TinyModels, OnlyTheImageSessionsThreadsRunAtBackgroundPriority) {
    qm::ml::testing::fresh_clip_state();
    // Counts the threads at nice 19, the lowest priority there is.
    const auto lowered = [] {
        const auto nice = thread_nice_values();
        return std::count(nice.begin(), nice.end(), 19);
    };
    // Threads lowered earlier in this process would be counted too, so only the increase over this
    // number is checked. With 4 intra-op threads, for example, loading must add exactly 3.
    const auto before = lowered();
    ASSERT_TRUE(clip().load(qm::ml::testing::tiny_model_dir()));
    // A pool of n intra-op threads is the calling thread and n - 1 of its own; the text session's
    // pool, made beside it, keeps normal priority, and so does this thread.
    EXPECT_EQ(lowered() - before, static_cast<long>(intra_threads_for(qm::core::logical_cores())) - 1);
    // On Linux, a PRIO_PROCESS query for 0 gives the calling thread's own nice value, so the tests
    // have to be started at normal priority.
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), 0);
}

TEST(TinyModels, MissingModelFilesAreNamed) {
    qm::ml::testing::fresh_clip_state();
    const auto empty = qm::ml::testing::scratch_dir("no-models");
    auto r = clip().load(empty);
    ASSERT_FALSE(r);
    // With both models absent the image model is the one reported, and init_error() keeps the same
    // text after the call.
    EXPECT_EQ(r.error().message, "Image model not found: " + (empty / "image_encoder_dml.onnx").string());
    EXPECT_EQ(clip().init_error(), r.error().message);
}

TEST(Probe, ProviderCases) {
    qm::ml::testing::fresh_clip_state();
    const auto dir = qm::ml::testing::tiny_model_dir();
    EXPECT_TRUE(run_ep_probe("cpu", dir));
    // transient tells whether the error must carry the device_lost code. The absent DirectML
    // runtime does; an unknown name, the empty one included, does not.
    const struct {
        const char* ep;
        const char* error;
        bool transient;
    } cases[] = {
        {"directml", "DirectML runtime not available", true},
        {"cuda", "Unknown EP: cuda", false},
        {"", "Unknown EP: ", false},
    };
    for (const auto& c : cases) {
        auto r = run_ep_probe(c.ep, dir);
        ASSERT_FALSE(r) << c.ep;
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_EQ(r.error().code == qm::ErrorCode::device_lost, c.transient) << c.ep;
    }
    auto missing = run_ep_probe("cpu", qm::ml::testing::scratch_dir("probe-empty"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().code, qm::ErrorCode::device_lost) << "a missing image_encoder_dml.onnx is no device loss";
}

}  // namespace

TEST(TinyModels, ATextQueryAfterAnIdleUnloadReloadsTheTextEncoderAlone) {
    qm::ml::testing::fresh_clip_state();
    namespace fs = std::filesystem;
    const fs::path dir = qm::ml::testing::scratch_dir("idle-reload");
    // Works on a copy, because the test overwrites the image model and other tests load the
    // original folder.
    fs::copy(qm::ml::testing::tiny_model_dir(), dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    ASSERT_TRUE(clip().load(dir));
    // Kept as a reference, to show that the reloaded encoder gives the same vector for the same
    // word.
    auto before = clip().embed_text("red");
    ASSERT_TRUE(before);
    const fs::path image_model = dir / "image_encoder_dml.onnx";
    const fs::path kept = dir / "image_encoder.kept";
    fs::rename(image_model, kept);
    std::ofstream(image_model) << "not a model";  // what a reload of the image side would meet
    // The idle time is measured on this fake clock, so the half hour passes without a wait.
    qm::ml::testing::fake_now_ms += 30 * 60 * 1000;
    ASSERT_TRUE(clip().unload_if_idle());

    auto after = clip().embed_text("red");
    ASSERT_TRUE(after) << "a text query loads no image encoder: " << after.error().message;
    EXPECT_NEAR(dot(*before, *after), 1.0f, 1e-4f);
    const auto photo = qm::ml::testing::encode_png(64, 48, 3, 220, 30, 25);
    auto image = clip().embed_image(photo);
    // The bad file has to be met here. If this call succeeded, the image encoder would never have
    // been unloaded and the text check above would prove nothing.
    ASSERT_FALSE(image) << "the first image call loads the image encoder";
    EXPECT_EQ(clip().init_error(), std::nullopt) << "a failed reload of a ready model is no init error";
    // The rename replaces the bad file standing under the target name.
    fs::rename(kept, image_model);
    image = clip().embed_image(photo);
    EXPECT_TRUE(image) << "the next image call tries again: " << image.error().message;
    EXPECT_TRUE(clip().embed_text("red")) << "the text side stayed loaded";
}
