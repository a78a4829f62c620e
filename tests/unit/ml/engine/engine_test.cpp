// The engine in this process and its GPU fault recovery over fake sessions, a fake clock and
// recorded book-keeping.
#include <cmath>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit/ml/clip_test_env.hpp"
#include "ml/engine/clip_engine.hpp"
#include "ml/clip_state_seams.hpp"
#include "ml/runtime/device_lost.hpp"
#include "ml/runtime/ep_names.hpp"
#include "ml/engine/embed_batch.hpp"
#include "ml/engine/gpu_recovery.hpp"
#include "ml/engine/image_preprocess.hpp"
#include "ml/hub.hpp"

namespace {

using namespace qm::ml;
using qm::ml::testing::clip;
using qm::ml::testing::fake_now_ms;
using qm::ml::testing::fresh_clip_state;

// Row j is the unit vector along axis (first input value of item j) mod 512, so tests can
// tell which input a vector came from.
EncoderOutput rows_for(std::span<const float> pixels, std::int64_t n, std::size_t per_item, std::int64_t rows_out = -1,
                       std::int64_t dim = 512) {
    EncoderOutput out;
    // A negative rows_out asks for one row per item; a value from 0 up sets the row count itself,
    // so a session can hand back fewer rows than it was given items.
    const std::int64_t rows = rows_out < 0 ? n : rows_out;
    out.shape = {rows, dim};
    out.values.assign(static_cast<std::size_t>(rows * dim), 0.0f);
    for (std::int64_t j = 0; j < std::min(n, rows); ++j) {
        // With the scale of 100, red values 10 and 20 stay apart: they normalise to about -1.646
        // and -1.500, which gives axes 164 and 150.
        const auto axis = static_cast<std::int64_t>(std::fabs(pixels[j * per_item]) * 100) % dim;
        // The row has length 2, not 1, so the caller gets a unit vector only if the engine
        // normalises it.
        out.values[j * dim + axis] = 2.0f;
    }
    return out;
}

// A scripted image session: each run pops the next outcome ("" = success, else the error).
struct Script {
    // Once the queue is empty every further run succeeds, so a test lists outcomes only as far as
    // its last failure.
    std::deque<std::string> outcomes;
    int runs = 0;
    // The item count of each run in order, failed runs included, which shows how a batch was split
    // up for a retry.
    std::vector<std::int64_t> batch_sizes;
};
// The script is shared, not owned, so its counts outlive the session. A session built later on the
// same script goes on with the outcomes that are left.
class FakeImage final : public ImageSession {
public:
    explicit FakeImage(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    RunResult<EncoderOutput> run(std::span<const float> pixels, std::int64_t n) override {
        ++s_->runs;
        s_->batch_sizes.push_back(n);
        std::string outcome;
        if (!s_->outcomes.empty()) {
            outcome = s_->outcomes.front();
            s_->outcomes.pop_front();
        }
        // The prefix is 8 characters long, so "extract:element type float16" becomes an
        // extract-stage error with the text "element type float16". It is tested before the
        // general case, which would report the same text as a failed run.
        if (outcome.starts_with("extract:")) return std::unexpected(RunError{RunError::Stage::extract, outcome.substr(8)});
        // As the runtime's boundary reads its error text.
        if (!outcome.empty()) return std::unexpected(RunError{RunError::Stage::run, outcome, is_device_lost_error(outcome)});
        return rows_for(pixels, n, kClipImageValues);
    }

private:
    std::shared_ptr<Script> s_;
};

// Text rows follow the first token after the start id; a text containing the token "bad"
// fails alone, and any batch holding it fails too.
struct TextScript {
    int runs = 0;
    // Refuses only runs of more than one row, so the same texts succeed when they are sent alone.
    bool fail_batches = false;
    // Negative means as many rows as were asked for.
    std::int64_t rows_out = -1;
    std::int64_t dim = 512;
    bool nan = false;
};
class FakeText final : public TextSession {
public:
    explicit FakeText(std::shared_ptr<TextScript> s) : s_(std::move(s)) {}
    RunResult<EncoderOutput> run(std::span<const std::int64_t> ids, std::span<const std::int64_t>, std::int64_t rows,
                                 std::int64_t width) override {
        ++s_->runs;
        for (std::int64_t r = 0; r < rows; ++r) {
            // Column 0 of a row holds the start id, so column 1 is the first real token; 7 is the
            // id that Rig's vocabulary gives to "bad". One such row fails the run before any
            // output is made.
            if (ids[r * width + 1] == 7) return std::unexpected(RunError{RunError::Stage::run, "bad token"});
        }
        if (rows > 1 && s_->fail_batches) return std::unexpected(RunError{RunError::Stage::run, "batch refused"});
        EncoderOutput out;
        const std::int64_t out_rows = s_->rows_out < 0 ? rows : s_->rows_out;
        out.shape = {out_rows, s_->dim};
        out.values.assign(static_cast<std::size_t>(out_rows * s_->dim), 0.0f);
        for (std::int64_t r = 0; r < std::min(rows, out_rows); ++r) {
            // The modulo keeps the index inside the row when a test shortens dim to 256. As in
            // rows_for, the value is not 1, so normalising is left to the engine.
            out.values[r * s_->dim + ids[r * width + 1] % s_->dim] = s_->nan ? NAN : 3.0f;
        }
        return out;
    }

private:
    std::shared_ptr<TextScript> s_;
};

// Puts an engine made of fakes into a fresh process-wide state. The scripts stay reachable here,
// so a test can change outcomes after construction and read the counts afterwards. The build_image
// callback captures this, so a Rig must stay alive and in place while a call can still build a
// session.
struct Rig {
    std::shared_ptr<Script> main = std::make_shared<Script>();
    // Drives sessions built for "cpu". None exists at the start; the engine gets one by calling
    // build_image.
    std::shared_ptr<Script> cpu = std::make_shared<Script>();
    std::shared_ptr<TextScript> text = std::make_shared<TextScript>();
    // The provider key of each build_image call, in order.
    std::vector<std::string> builds;
    qm::ml::testing::BookkeepingLog* log = nullptr;

    explicit Rig(std::string main_ep = "DirectML") {
        // This has to come before install_clip_engine, because a fresh state holds no engine and
        // its calls fail as not ready.
        log = &fresh_clip_state();
        auto engine = std::make_unique<ClipSessions>();
        // The ids double as the axes of the text vectors: "a" comes back along axis 5, "b" along 6
        // and "c" along 9.
        engine->tokenizer = Tokenizer(Tokenizer::Vocab{{"a", 5}, {"b", 6}, {"bad", 7}, {"c", 9}});
        engine->text_session = std::make_unique<FakeText>(text);
        engine->image_session = std::make_unique<FakeImage>(main);
        engine->build_image = [this](std::string_view ep) -> qm::Result<std::unique_ptr<ImageSession>> {
            builds.emplace_back(ep);
            // Any key other than "cpu" shares the main script, so a rebuilt main session takes up
            // the outcomes where the old one stopped.
            if (ep == "cpu") return std::make_unique<FakeImage>(cpu);
            return std::make_unique<FakeImage>(main);
        };
        install_clip_engine(std::move(engine), std::move(main_ep));
    }
};

// Only the red byte of each pixel is set. Red is the first input value of an item, so r decides
// which axis the fake returns.
std::vector<std::uint8_t> rgb_buffer(std::uint8_t r) {
    std::vector<std::uint8_t> b(kClipRgbBytes, 0);
    for (std::size_t i = 0; i < b.size(); i += 3) b[i] = r;
    return b;
}

// Which axis a returned vector points along.
int axis_of(const Embedding& v) {
    // A normalised one-axis vector holds one 1 and otherwise zeros, so 0.5 separates them; -1
    // means that no component stood out.
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] > 0.5f) return static_cast<int>(i);
    return -1;
}

// The near misses matter as much as the hits, since a text judged as device loss takes another
// recovery path than an ordinary error. "dml" counts as a word of its own, as in "dml EP", but not
// inside image_encoder_dml.onnx, and DirectML does not count when it is only part of a DLL path.
TEST(DeviceLoss, ClassifiesErrorTexts) {
    const struct {
        const char* text;
        bool lost;
        const char* why;
    } cases[] = {
        {"DXGI_ERROR_DEVICE_REMOVED", true, "the DXGI device-removed error"},
        {"hr=0x887A0006", true, "the hung code in capitals"},
        {"Non-zero status code returned while running DML operator Conv", true, "a DML operator"},
        {"GPU HUNG", true, "GPU and HUNG in capitals"},
        {"DirectML runtime not available", true, "the probe's missing-runtime text"},
        {"gpu is busy", false, "GPU only as busy"},
        {"Invalid input name: pixel_value", false, "an invalid input name"},
        {"Image model not found: /m/image_encoder_dml.onnx", false, "dml inside a file name"},
        {"显卡加速组件缺失，将使用 CPU 模式运行: /opt/ort/DirectML.dll", false, "DirectML.dll path"},
        {"open image_encoder_dml.onnx failed (dml EP)", true, "dml as a word beside the file name"},
        {"all-zero output (device-lost / silent failure)", true, "the probe's silent-failure text"},
    };
    for (const auto& c : cases) EXPECT_EQ(is_device_lost_error(c.text), c.lost) << c.why << ": " << c.text;
}

// The whole string is compared without regard to case, so "DirectML2" does not pass on its prefix.
// Whatever does not match, the empty name included, falls to "cpu".
TEST(EpKey, OnlyTheEightLettersMeanDirectml) {
    EXPECT_EQ(ep_key("DirectML"), "directml");
    EXPECT_EQ(ep_key("DIRECTML"), "directml");
    EXPECT_EQ(ep_key("CPU"), "cpu");
    EXPECT_EQ(ep_key("DirectML2"), "cpu");
    EXPECT_EQ(ep_key(""), "cpu");
}

TEST(Facade, EveryCallFailsBeforeTheEngineWasEverLoaded) {
    fresh_clip_state();
    std::vector<std::string> texts{"a"};
    EXPECT_EQ(clip().embed_text("a").error().message, "AI 引擎未就绪");
    EXPECT_EQ(clip().embed_texts(texts).error().message, "AI 引擎未就绪");
    EXPECT_EQ(clip().embed_image_rgb(rgb_buffer(1)).error().message, "AI 引擎未就绪");
}

TEST(Facade, RgbBufferOfAnotherSizeIsRefusedFirst) {
    Rig rig;
    // One byte below and one above 224 x 224 x 3 = 150528.
    for (std::size_t n : {std::size_t{150527}, std::size_t{150529}}) {
        std::vector<std::uint8_t> b(n, 0);
        EXPECT_EQ(clip().embed_image_rgb(b).error().message, fmt::format("图像数据格式异常（预期 150528 字节，实际 {}）", n));
    }
    // One wrong buffer refuses the whole list, although the one before it has the right size, and
    // no session runs.
    std::vector<std::vector<std::uint8_t>> list{rgb_buffer(1), std::vector<std::uint8_t>(10)};
    EXPECT_EQ(clip().embed_images_rgb(list).error().message, "图像数据格式异常（预期 150528 字节，实际 10）");
    EXPECT_EQ(rig.main->runs, 0);
}

// An empty list is a success with an empty result, not an error, and it reaches neither session.
TEST(Facade, EmptyListsRunNothing) {
    Rig rig;
    EXPECT_TRUE(clip().embed_texts({})->empty());
    EXPECT_TRUE(clip().embed_images({})->empty());
    EXPECT_TRUE(clip().embed_images_rgb({})->empty());
    EXPECT_EQ(rig.main->runs + rig.text->runs, 0);
}

TEST(Texts, BatchKeepsInputOrder) {
    Rig rig;
    std::vector<std::string> texts{"b", "a", "c"};
    auto v = clip().embed_texts(texts);
    ASSERT_TRUE(v) << v.error().message;
    ASSERT_EQ(v->size(), 3u);
    EXPECT_EQ(axis_of((*v)[0]), 6);
    EXPECT_EQ(axis_of((*v)[1]), 5);
    EXPECT_EQ(axis_of((*v)[2]), 9);
    EXPECT_FLOAT_EQ((*v)[0][6], 1.0f);  // normalised
    // One run for three texts shows that the order came from the batch itself and not from single
    // runs.
    EXPECT_EQ(rig.text->runs, 1);
}

TEST(Texts, FailedBatchFallsBackOneByOne) {
    Rig rig;
    rig.text->fail_batches = true;
    std::vector<std::string> texts{"a", "b"};
    auto v = clip().embed_texts(texts);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(axis_of((*v)[0]), 5);
    EXPECT_EQ(axis_of((*v)[1]), 6);
    // The refused batch of two counts as one run and the two single runs add two more.
    EXPECT_EQ(rig.text->runs, 3);
}

TEST(Texts, OneFailingTextFailsTheWholeList) {
    Rig rig;
    std::vector<std::string> texts{"a", "bad", "b"};
    auto v = clip().embed_texts(texts);
    ASSERT_FALSE(v);  // never two vectors that the caller would pair with "a" and "bad"
    // The batch of three fails because it holds "bad". The texts then run alone, and the error of
    // the one that fails again is returned. The message names the CPU although the main provider
    // here is DirectML.
    EXPECT_EQ(v.error().message, "Text inference failed (CPU): bad token");
}

// rows_out stays 1 during the fallback, where one row is the right number for one text, so the
// single runs are accepted.
TEST(Texts, ShortBatchOutputFallsBackInsteadOfShifting) {
    Rig rig;
    rig.text->rows_out = 1;  // one row for two texts: the batch is refused, each text runs alone
    std::vector<std::string> texts{"b", "a"};
    auto v = clip().embed_texts(texts);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(axis_of((*v)[0]), 6);
    EXPECT_EQ(axis_of((*v)[1]), 5);
}

// These faults also show in runs of a single text, so the one-by-one fallback cannot rescue the
// list and embed_text fails as well.
TEST(Texts, OutputsOfTheWrongShapeOrValuesAreErrors) {
    const struct {
        std::int64_t rows_out, dim;
        bool nan;
        const char* why;
    } cases[] = {
        {-1, 256, false, "rows of another length"},
        {-1, 512, true, "NaN values"},
    };
    for (const auto& c : cases) {
        // A new Rig for each case keeps the settings of one from reaching the next.
        Rig rig;
        rig.text->rows_out = c.rows_out;
        rig.text->dim = c.dim;
        rig.text->nan = c.nan;
        std::vector<std::string> texts{"a", "b"};
        auto v = clip().embed_texts(texts);
        EXPECT_FALSE(v) << c.why;
        EXPECT_FALSE(clip().embed_text("a")) << c.why;
    }
}

// The first two calls fail on the main session and are answered by the CPU one, which takes the
// streak to 2. The third succeeds on the main session and sets it back to 0, so the provider is
// never recorded as failed.
TEST(Recovery, TwoFailuresFallBackAndASuccessClearsTheStreak) {
    Rig rig;
    rig.main->outcomes = {"E_FAIL", "E_FAIL", ""};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(clip().embed_image_rgb(rgb_buffer(10))) << i;
    EXPECT_EQ(rig.main->runs, 3);
    EXPECT_EQ(rig.cpu->runs, 2);
    EXPECT_EQ(gpu_recovery().main_ep_fail_streak.load(), 0u);
    EXPECT_FALSE(gpu_recovery().main_ep_failed.load());
    EXPECT_TRUE(rig.log->marked.empty());
}

// The third failure in a row sets main_ep_failed and records the provider. The fourth call goes
// straight to the CPU, which leaves 3 main runs and 4 CPU runs.
TEST(Recovery, ThirdOrdinaryFailureMarksTheProviderForGood) {
    Rig rig;
    rig.main->outcomes = {"E_FAIL", "E_FAIL", "E_FAIL"};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(clip().embed_image_rgb(rgb_buffer(10)));
    EXPECT_TRUE(gpu_recovery().main_ep_failed.load());
    EXPECT_EQ(rig.log->marked, std::vector<std::string>{"directml"});
    fake_now_ms += 10'000'000;  // no probe ever: no reset was judged
    ASSERT_TRUE(clip().embed_image_rgb(rgb_buffer(10)));
    EXPECT_EQ(rig.main->runs, 3);
    EXPECT_EQ(rig.cpu->runs, 4);
}

// The first two errors are ordinary; the third one reaches the limit and reads as a device loss.
// The provider is then reset instead of marked, which leaves the way open for a later probe.
TEST(Recovery, DeviceLossIsProbedAgainAfterFiveMinutes) {
    Rig rig;
    rig.main->outcomes = {"E_FAIL", "E_FAIL", "DXGI_ERROR_DEVICE_REMOVED"};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(clip().embed_image_rgb(rgb_buffer(10)));
    EXPECT_EQ(rig.log->reset, std::vector<std::string>{"directml"});
    EXPECT_TRUE(rig.log->marked.empty());
    EXPECT_NE(gpu_recovery().last_gpu_failure_ms.load(), 0u);
    EXPECT_EQ(effective_embed_batch(), cpu_embed_batch());  // CPU default while recovering

    fake_now_ms += 299'999;
    ASSERT_TRUE(clip().embed_image_rgb(rgb_buffer(10)));
    EXPECT_EQ(rig.main->runs, 3) << "a check 299,999 ms later declines";
    // The declined check did not restart the wait: 299,999 + 1 = 300,000 ms after the loss, the
    // probe is due. The script is empty by now, so the probe and the image both succeed.
    fake_now_ms += 1;
    ASSERT_TRUE(clip().embed_image_rgb(rgb_buffer(10)));
    EXPECT_EQ(rig.main->runs, 5) << "the probe and the image itself run on the main session";
    EXPECT_FALSE(gpu_recovery().main_ep_failed.load());
    EXPECT_EQ(effective_embed_batch(), 1u) << "the reset override stays after recovery";
}

// The six outcomes are used up in order: three failing images, the probe after the first wait, the
// probe after the second, and the probe of the rebuilt session. Each image is still answered,
// because a failed probe leaves the CPU session in charge.
TEST(Recovery, SecondFailedProbeRebuildsTheMainSession) {
    Rig rig;
    rig.main->outcomes = {"E", "E", "gpu reset", "probe fails", "probe fails", "probe after rebuild fails"};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(clip().embed_image_rgb(rgb_buffer(10)));
    fake_now_ms += 300'000;
    ASSERT_TRUE(clip().embed_image_rgb(rgb_buffer(10)));
    // A CPU session built for the fallback is allowed here; a "directml" entry would mean that the
    // rebuild came one probe too early.
    EXPECT_TRUE(rig.builds.empty() || rig.builds == std::vector<std::string>{"cpu"}) << "first failed probe: no rebuild";
    fake_now_ms += 300'000;
    ASSERT_TRUE(clip().embed_image_rgb(rgb_buffer(10)));
    EXPECT_EQ(rig.builds.back(), "directml");
    EXPECT_TRUE(gpu_recovery().main_ep_failed.load());
    // The build itself worked and only the probe of the new session failed, so this is not counted
    // as a rebuild failure, while main_ep_failed stays set.
    EXPECT_EQ(gpu_recovery().rebuild_failures.load(), 0u);
}

// The provider did its work and only the reading of its output failed, so the error goes to the
// caller without a CPU run and without adding to the streak.
TEST(Recovery, UnreadableOutputIsReturnedWithoutFallback) {
    Rig rig;
    rig.main->outcomes = {"extract:element type float16"};
    auto v = clip().embed_image_rgb(rgb_buffer(10));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "Failed to extract features: element type float16");
    EXPECT_EQ(rig.cpu->runs, 0);
    EXPECT_EQ(gpu_recovery().main_ep_fail_streak.load(), 0u) << "not a failed run of the provider";

    // The first outcome was popped by the single call, so it is queued again for the batch call,
    // which puts its own prefix before the same detail.
    rig.main->outcomes = {"extract:element type float16"};
    std::vector<std::vector<std::uint8_t>> list{rgb_buffer(10), rgb_buffer(20)};
    auto batch = clip().embed_images_rgb(list);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().message, "图像分析失败: element type float16");
}

TEST(Recovery, CpuMainProviderIsNeverRebuilt) {
    Rig rig("CPU");
    EXPECT_FALSE(rebuild_main_session(*std::make_unique<ClipSessions>()));
}

// The batch of two fails once, then each buffer runs alone on the main session, hence sizes 2, 1,
// 1. The differing axes show that each result belongs to its own buffer.
TEST(RgbBatch, DeviceLossRetriesEachBufferAndArmsTheOverride) {
    Rig rig;
    rig.main->outcomes = {"887A0005 device removed"};
    std::vector<std::vector<std::uint8_t>> list{rgb_buffer(10), rgb_buffer(20)};
    auto v = clip().embed_images_rgb(list);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(rig.main->batch_sizes, (std::vector<std::int64_t>{2, 1, 1}));
    EXPECT_NE(axis_of((*v)[0]), axis_of((*v)[1]));
    EXPECT_EQ(effective_embed_batch(), 1u);
}

// A lost batch of one has nothing smaller to retry with, so it moves to the CPU. A larger one is
// retried image by image on the main session, and an ordinary error sends the whole batch to the
// CPU.
TEST(EncodedBatch, DeviceLossFallbackDependsOnTheBatchSize) {
    const auto png = qm::ml::testing::encode_png(8, 6, 3, 200);
    {
        Rig rig;
        rig.main->outcomes = {"DXGI_ERROR_DEVICE_HUNG"};
        std::vector<std::vector<std::uint8_t>> one{png};
        ASSERT_TRUE(clip().embed_images(one));
        EXPECT_EQ(rig.cpu->batch_sizes, std::vector<std::int64_t>{1}) << "one image: the CPU batch";
        EXPECT_EQ(rig.main->runs, 1);
    }
    {
        Rig rig;
        rig.main->outcomes = {"DXGI_ERROR_DEVICE_HUNG"};
        std::vector<std::vector<std::uint8_t>> two{png, png};
        ASSERT_TRUE(clip().embed_images(two));
        EXPECT_EQ(rig.main->batch_sizes, (std::vector<std::int64_t>{2, 1, 1})) << "two: one at a time on the GPU";
        EXPECT_EQ(rig.cpu->runs, 0);
        EXPECT_EQ(effective_embed_batch(), 1u);
    }
    {
        Rig rig;
        rig.main->outcomes = {"E_INVALIDARG"};
        std::vector<std::vector<std::uint8_t>> two{png, png};
        ASSERT_TRUE(clip().embed_images(two));
        EXPECT_EQ(rig.cpu->batch_sizes, std::vector<std::int64_t>{2}) << "not a device loss: the whole batch on the CPU";
    }
}

// Positions count from 0, so the third entry is image 2. Decoding comes before inference, so the
// good images beside it cause no run either.
TEST(EncodedBatch, UndecodableImageFailsWithItsPositionAndRunsNothing) {
    Rig rig;
    const auto png = qm::ml::testing::encode_png(4, 4, 3, 50);
    std::vector<std::vector<std::uint8_t>> five{png, png, {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'g'}, png, png};
    auto v = clip().embed_images(five);
    ASSERT_FALSE(v);
    // rfind with position 0 tests for a prefix, which leaves the decoder's own detail text open.
    EXPECT_EQ(v.error().message.rfind("Failed to decode image 2: ", 0), 0u) << v.error().message;
    EXPECT_EQ(rig.main->runs, 0);
}

TEST(BatchSize, HandEditedSizeOutsideTheRangeIsIgnored) {
    Rig rig("CPU");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // size is read.
    std::ofstream(qm::ml::clip_surroundings().config_dir() / "config.json") << R"({"embed_batch": 1000})";
    EXPECT_EQ(effective_embed_batch(), cpu_embed_batch());
    // Called between the two files so that the second answer does not rest on the first.
    reset_embed_batch();
    std::ofstream(qm::ml::clip_surroundings().config_dir() / "config.json") << R"({"embed_batch": 12})";
    EXPECT_EQ(effective_embed_batch(), 12u);
    // A file left behind would give its 12 to later tests that read the same folder.
    std::filesystem::remove(qm::ml::clip_surroundings().config_dir() / "config.json");
}

// The limit is 1,800,000 ms since the last use. The declined check 1 ms earlier does not count as
// a use, and a second unload returns false because nothing is loaded any more.
TEST(Idle, UnloadsOnlyAfterThirtyMinutes) {
    Rig rig;
    ASSERT_TRUE(clip().embed_text("a"));
    fake_now_ms += 1'799'999;
    EXPECT_FALSE(clip().unload_if_idle());
    fake_now_ms += 1;
    EXPECT_TRUE(clip().unload_if_idle());
    EXPECT_FALSE(clip().unload_if_idle());
    // The next call reloads from the recorded model folder (here a missing one).
    auto v = clip().embed_text("a");
    ASSERT_FALSE(v);
    // A text call fails on the image model here, because the reload is not limited to the text
    // session.
    EXPECT_NE(v.error().message.find("Image model not found"), std::string::npos) << v.error().message;
}

// Zero means that there is no usable value. Blanks around the number and a plus sign are accepted,
// while 300 is refused and not cut down to 256.
TEST(BatchSize, EnvironmentRule) {
    const struct {
        const char* value;
        std::size_t expect;
    } cases[] = {{" 64 ", 64}, {"+64", 64}, {"-1", 0}, {"abc", 0}, {"", 0}, {"0", 0}, {"300", 0}, {"256", 256}};
    for (const auto& c : cases) EXPECT_EQ(parse_embed_batch_env(c.value), c.expect) << c.value;
    EXPECT_EQ(parse_embed_batch_env(std::nullopt), 0u);
}

// The tables put values on both sides of each step, such as 6144 MB for 32 and 6143 MB for 16.
// Zero video memory gives 8, more than the 4 for a 1 MB card, so it is not treated as the smallest
// card.
TEST(BatchSize, DefaultsByVideoMemoryAndProcessors) {
    const std::pair<std::uint64_t, std::size_t> vram[] = {{8192, 32}, {6144, 32}, {6143, 16}, {3800, 16}, {3799, 8},
                                                          {2048, 8},  {2047, 4},  {1, 4},     {0, 8}};
    for (auto [mb, b] : vram) EXPECT_EQ(dml_default_batch(mb), b) << mb;
    const std::pair<unsigned, std::size_t> cpus[] = {{16, 8}, {15, 4}, {8, 4}, {7, 2}, {4, 2}, {3, 1}};
    for (auto [n, b] : cpus) EXPECT_EQ(cpu_embed_batch_for(n), b) << n;
    // Half the processors, rounded down, but at least 2: 7 gives 3 and 5 gives 2.
    const std::pair<unsigned, unsigned> threads[] = {{1, 2}, {5, 2}, {6, 3}, {7, 3}, {8, 4}, {16, 8}, {0, 2}};
    for (auto [n, t] : threads) EXPECT_EQ(intra_threads_for(n), t) << n;
    // The text side takes all processors, again at least 2; a count of 0 gives 4 instead of that
    // minimum.
    const std::pair<unsigned, unsigned> text_threads[] = {{1, 2}, {2, 2}, {5, 5}, {6, 6}, {16, 16}, {0, 4}};
    for (auto [n, t] : text_threads) EXPECT_EQ(text_intra_threads_for(n), t) << n;
}

// The armed override outranks the lock, so 16 becomes 1 while both are set. Unlocking ends the
// override too, and the CPU default returns.
TEST(BatchSize, UserLockWinsUntilUnlocked) {
    Rig rig("CPU");
    lock_embed_batch(16);
    EXPECT_EQ(effective_embed_batch(), 16u);
    arm_tdr_batch_override();
    EXPECT_EQ(effective_embed_batch(), 1u);
    lock_embed_batch(std::nullopt);
    EXPECT_EQ(effective_embed_batch(), cpu_embed_batch());
}

// Callers may keep a reference to the hub, since neither a second ai_hub call nor init_ai_hub
// replaces the object. Its results come from the engine that Rig installed, which is why "b"
// points along axis 6.
TEST(Provider, TheHubIsTheLocalProviderOfTheCurrentMode) {
    Rig rig;  // in process
    const EmbeddingProvider& hub = ai_hub();
    EXPECT_EQ(&ai_hub(), &hub) << "one hub for the process";
    EXPECT_EQ(hub.name(), "local-ort");
    EXPECT_FALSE(hub.is_remote());
    EXPECT_EQ(hub.model_info().model_id, "chinese-clip/vit-b16-fp16");
    EXPECT_EQ(hub.dim(), 512u);
    EXPECT_EQ(hub.model_info().max_text_len, 52u);
    EXPECT_TRUE(hub.embed_texts({})->empty());
    std::vector<std::string> texts{"a", "b"};
    auto v = hub.embed_texts(texts);
    ASSERT_TRUE(v);
    EXPECT_EQ(axis_of((*v)[1]), 6);
    EXPECT_TRUE(hub.ready()) << "the engine in this process";
    EXPECT_EQ(hub.execution_provider(), clip().execution_provider());
    init_ai_hub();  // the settings only choose a warning; the hub stays
    EXPECT_EQ(&ai_hub(), &hub);
}

}  // namespace
