// One photo's thumbnail by each road, and batches: broken photos are logged and skipped, the
// batch completes, and a batch with an unreadable payload is retried and then dead-lettered.
#include "media/thumbnails/thumbnail_task.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/sharpness_set.hpp"
#include "media/decode/blur.hpp"
#include "media/decode/checkerboard.hpp"
#include "media/thumbnails/blurhash_cache.hpp"
#include "core/sqlite/task_queue.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "unit/media/media_fixture.hpp"

namespace {

using namespace qm::media;
using qm::core::QueueModule;
using qm::core::QueueOptions;
using qm::core::TaskContext;
using qm::core::TaskEvent;
using qm::core::TaskQueue;

struct ThumbnailTaskTest : ::testing::Test {
    mt::TempDir dir;
    BlurhashCache cache{dir.path / "blurhashes.json"};
    fs::path photo(const std::string& name) { return dir.path / name; }
};

TEST_F(ThumbnailTaskTest, EachRoadGivesA400PixelThumbnailTurnedOnce) {
    struct Case {
        const char* name;
        std::uint32_t w, h;
        int orientation;
        std::uint32_t thumb_w, thumb_h;  // embedded EXIF thumbnail, 0 for none
        ImageSize expected;
    } cases[] = {
        {"exif-thumb.jpg", 1200, 800, 0, 640, 480, {400, 300}},  // the embedded thumbnail's shape shows the road
        {"small-exif.jpg", 1200, 800, 0, 160, 120, {400, 267}},  // too small: scaled road
        {"turned.jpg", 1200, 800, 6, 640, 480, {267, 400}},      // orientation: never the embedded one
        {"upscaled.png", 200, 100, 0, 0, 0, {400, 200}},
        {"turned-no-ext.dat", 600, 400, 6, 0, 0, {267, 400}},    // full road, orientation from the bytes
    };
    for (const auto& c : cases) {
        const auto p = photo(c.name);
        const auto img = mt::picture(c.w, c.h);
        if (std::string_view(c.name).ends_with(".png")) {
            mt::write_png(p, img);
        } else {
            mt::write(p, mt::jpeg_bytes(img));
            if (c.orientation || c.thumb_w)
                mt::add_exif(p, c.orientation, c.thumb_w ? mt::jpeg_bytes(mt::picture(c.thumb_w, c.thumb_h, 3), 25) : "");
        }
        const auto thumb = dir.path / (std::string(c.name) + ".thumb.jpg");
        auto out = run_thumbnail_task(p.string(), thumb.string(), true, std::nullopt, cache);
        ASSERT_TRUE(out) << c.name << ": " << out.error().message;
        EXPECT_EQ(mt::jpeg_size(thumb), c.expected) << c.name;
        EXPECT_TRUE(out->blur_score.has_value()) << c.name;
        EXPECT_EQ(out->source_size, fs::file_size(p));
        EXPECT_EQ(out->thumbnail_size, fs::file_size(thumb));
        auto hash = cache.get(p.string());
        ASSERT_TRUE(hash) << c.name;
        EXPECT_EQ(hash->size(), 16u);
    }
    // No stray temp files beside the thumbnails.
    for (const auto& e : fs::directory_iterator(dir.path))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// A photo's blur score is the same whether the thumbnail job measured it or the blur scan did
// later (the clean-up list compares both against one threshold), and it is the score of the
// photo's own decode, not of the thumbnail's pixels or its JPEG file, whose loss of fine detail
// lowered sharp photos below the UI's threshold of 60. Each road of the job is met, with noise
// strong enough to show it.
TEST_F(ThumbnailTaskTest, TheJobAndTheBlurScanScoreTheSamePixels) {
    struct Case {
        const char* name;
        int noise;
        int orientation;
        std::uint32_t thumb_w, thumb_h;  // embedded EXIF thumbnail, 0 for none
    } cases[] = {
        {"light.jpg", 12, 0, 0, 0},
        {"strong.jpg", 40, 0, 0, 0},
        {"exif-thumb.jpg", 40, 0, 480, 360},  // the camera's thumbnail, at a low quality of its own
        {"turned.jpg", 40, 6, 0, 0},
        {"strong.png", 40, 0, 0, 0},
        {"strong-no-ext.dat", 40, 0, 0, 0},  // whole-file road
    };
    for (const auto& c : cases) {
        const auto p = photo(c.name);
        const auto img = qm_test::noisy_picture(640, 480, 3, c.noise);
        if (std::string_view(c.name).ends_with(".png")) {
            mt::write_png(p, img);
        } else {
            mt::write(p, mt::jpeg_bytes(img, 95));
            if (c.orientation || c.thumb_w)
                mt::add_exif(p, c.orientation, c.thumb_w ? mt::jpeg_bytes(mt::picture(c.thumb_w, c.thumb_h, 4), 25) : "");
        }
        const auto thumb = dir.path / (std::string(c.name) + ".thumb.jpg");
        auto out = run_thumbnail_task(p.string(), thumb.string(), false, std::nullopt, cache);
        ASSERT_TRUE(out) << c.name << ": " << out.error().message;
        ASSERT_TRUE(out->blur_score) << c.name;
        fs::remove(thumb);
        const auto scanned = photo_blur_score(p.string());
        ASSERT_TRUE(scanned) << c.name << ": " << scanned.error().message;
        EXPECT_DOUBLE_EQ(*out->blur_score, *scanned) << c.name << ": the scan needs no thumbnail file and agrees";
    }
    EXPECT_FALSE(photo_blur_score(photo("missing.jpg").string())) << "no photo, no score";
}

// Photos a person calls sharp, as files a camera would leave (JPEG, some with the camera's own
// small thumbnail inside), clear the threshold of 60 on both roads, and blurred copies of them
// fall far below it. The thumbnail's own pixels rated these sharp photos 45 to 55.
TEST_F(ThumbnailTaskTest, SharpPhotosAndTheirBlurredCopiesSeparateAtTheThreshold) {
    for (const auto& set : qm_test::sharpness_set()) {
        for (const bool blurred : {false, true}) {
            for (const bool camera_thumb : {false, true}) {
                const std::string name = set.name + (blurred ? "-blurred" : "") + (camera_thumb ? "-exif" : "") + ".jpg";
                const auto p = photo(name);
                mt::write(p, mt::jpeg_bytes(blurred ? set.blurred : set.sharp, 90));
                if (camera_thumb) mt::add_exif(p, 0, mt::jpeg_bytes(mt::picture(480, 360, 4), 25));
                ASSERT_GE(fs::file_size(p), 51'200U) << name << " is no photo's size";
                auto out = run_thumbnail_task(p.string(), (dir.path / (name + ".thumb.jpg")).string(), false,
                                              std::nullopt, cache);
                ASSERT_TRUE(out && out->blur_score) << name;
                EXPECT_EQ(photo_blur_score(p.string()).value_or(-1), *out->blur_score) << name << ": both roads agree";
                if (blurred)
                    EXPECT_LT(*out->blur_score, 15.0) << name;
                else
                    EXPECT_GT(*out->blur_score, 60.0) << name;
            }
        }
    }
}

// A sharp photo keeps the scale the threshold was set on: its score is that of the photo's own
// pixels, well above 60, where its encoded thumbnail reads back far lower.
TEST_F(ThumbnailTaskTest, ASharpPhotoStaysAboveTheBlurryThreshold) {
    const auto p = photo("sharp.jpg");
    mt::write(p, mt::jpeg_bytes(qm_test::noisy_picture(640, 480, 5, 15), 95));
    const auto thumb = dir.path / "sharp.thumb.jpg";
    auto out = run_thumbnail_task(p.string(), thumb.string(), false, std::nullopt, cache);
    ASSERT_TRUE(out && out->blur_score);
    const auto file_score = blur_score_of_file(thumb);
    ASSERT_TRUE(file_score);
    EXPECT_GT(*out->blur_score, 60.0) << "its encoded file reads " << *file_score;
    EXPECT_EQ(photo_blur_score(p.string()).value_or(0), *out->blur_score);
    EXPECT_LT(*file_score, *out->blur_score / 1.1) << "the encoded file is no measure of this photo: " << *file_score;
}

TEST_F(ThumbnailTaskTest, BrokenPhotosFailWithoutWritingAnything) {
    mt::write(photo("zeros.jpg"), std::string(4096, '\0'));
    mt::write(photo("garbage.jpg"), std::string("\xFF\xD8\xFF\xE0", 4) + std::string(4096, 'g'));
    const std::string good = mt::jpeg_bytes(mt::picture(300, 200));
    mt::write(photo("truncated.jpg"), good.substr(0, good.size() / 2));
    for (const char* name : {"zeros.jpg", "garbage.jpg", "truncated.jpg", "missing.jpg"}) {
        const auto thumb = dir.path / (std::string(name) + ".thumb.jpg");
        auto out = run_thumbnail_task(photo(name).string(), thumb.string(), true, std::nullopt, cache);
        EXPECT_FALSE(out) << name;
        EXPECT_FALSE(fs::exists(thumb)) << name;
    }
    auto zeros = run_thumbnail_task(photo("zeros.jpg").string(), (dir.path / "z.jpg").string(), false, std::nullopt, cache);
    EXPECT_EQ(zeros.error().message, "全零文件（拷贝损坏），跳过解码");
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(ThumbnailTaskTest, AnImageOverThePixelCapIsRefusedOnEveryRoad) {
    struct Case {
        const char* name;
        std::uint32_t w, h;
    } cases[] = {
        {"wide.jpg", 16385, 2},  // scaled road: the refusal ends it, no whole-file retry
        {"tall.png", 2, 16385},
        {"wide-no-ext.dat", 16385, 2},  // whole-file road
    };
    for (const auto& c : cases) {
        const auto p = photo(c.name);
        if (std::string_view(c.name).ends_with(".png")) mt::write_png(p, mt::picture(c.w, c.h));
        else mt::write(p, mt::jpeg_bytes(mt::picture(c.w, c.h)));
        const auto thumb = dir.path / (std::string(c.name) + ".thumb.jpg");
        auto out = run_thumbnail_task(p.string(), thumb.string(), true, std::nullopt, cache);
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error().code, qm::ErrorCode::invalid_argument) << c.name << ": " << out.error().message;
        EXPECT_EQ(out.error().message, fmt::format("image too large ({}x{})", c.w, c.h)) << c.name;
        EXPECT_FALSE(fs::exists(thumb)) << c.name;
    }
}

TEST_F(ThumbnailTaskTest, WriteRgbJpegChecksTheBufferAndCreatesTheFolder) {
    DecodedRgb img = mt::picture(32, 32);
    img.pixels.pop_back();
    auto bad = write_rgb_jpeg(img, dir.path / "t.jpg", 80);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid RGB buffer length: got 3071, expected 3072");
    auto ok = write_rgb_jpeg(mt::picture(32, 32), dir.path / "sub" / "tiny.jpg", 80);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_TRUE(thumbnail_file_is_valid(dir.path / "sub" / "tiny.jpg"));
}

TEST_F(ThumbnailTaskTest, SubmissionFillsSizesAndExpectedIo) {
    mt::write(photo("a.jpg"), std::string(1000, 'a'));
    std::vector<qm::ThumbnailTaskPayload> items = {
        {photo("a.jpg").string(), "/t/a.jpg", std::nullopt, std::nullopt},
        {photo("gone.jpg").string(), "/t/b.jpg", std::string(), std::nullopt},
        {photo("c.jpg").string(), "/t/c.jpg", std::nullopt, 77},
    };
    auto s = build_thumbnail_batch_submission("chunk_1_0", items, "backfill");
    EXPECT_EQ(s.type, "thumbnail");
    EXPECT_EQ(s.key, "chunk_1_0");
    EXPECT_EQ(s.label, "chunk_1_0");
    EXPECT_EQ(s.group, "backfill");
    EXPECT_EQ(s.expected_read_bytes, 1000u + 4'194'304u + 77u);
    EXPECT_EQ(s.expected_write_bytes, 3u * 524'288u);
    auto back = qm::parse_thumbnail_batch_payload(s.payload);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->images.size(), 3u);
    EXPECT_EQ(back->images[1].file_size, 4'194'304u);
    EXPECT_TRUE(back->images[1].blurhash_path.has_value());
}

TEST_F(ThumbnailTaskTest, BatchSkipsBrokenPhotosAndCompletes) {
    mt::write(photo("zeros.jpg"), std::string(4096, '\0'));
    mt::write(photo("corrupt.jpg"), std::string("\xFF\xD8\xFF\xE0", 4) + std::string(4096, 'c'));
    mt::write_png(photo("good.png"), mt::picture(120, 90));
    ThumbnailLayout layout(dir.path / "thumbnails");
    fs::create_directories(layout.dir());
    // The indexing chunks' payloads: an empty BlurHash request still asks for the hash.
    const auto items = thumbnail_payloads_for(
        layout, {photo("zeros.jpg").string(), photo("corrupt.jpg").string(), photo("good.png").string()});
    auto submission = build_thumbnail_batch_submission("batch_1", items, "backfill");

    std::vector<std::pair<std::string, double>> stored;
    std::atomic<int> permits{0}, max_permits{0};
    ThumbnailBatchHooks hooks;
    hooks.blurhashes = &cache;
    hooks.acquire_permit = [&] { max_permits = std::max(max_permits.load(), ++permits); };
    hooks.release_permit = [&] { --permits; };
    hooks.store_blur_scores = [&](std::span<const std::pair<std::string, double>> s) -> qm::Result<void> {
        stored.assign(s.begin(), s.end());
        return {};
    };
    TaskContext ctx("batch_1", submission.payload, 1, std::stop_token());
    testing::internal::CaptureStderr();
    auto r = run_thumbnail_batch(ctx, hooks);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE(log.find("[ThumbnailTask] Failed: " + photo("zeros.jpg").string() + " error=全零文件"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[ThumbnailTask] Failed: " + photo("corrupt.jpg").string() + " error="), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(layout.thumbnail_path_for(photo("corrupt.jpg").string())));
    EXPECT_TRUE(thumbnail_file_is_valid(layout.thumbnail_path_for(photo("good.png").string())));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].first, photo("good.png").string());
    EXPECT_EQ(cache.get(photo("good.png").string()).value_or("").size(), 16u);
    EXPECT_FALSE(cache.get(photo("corrupt.jpg").string()));
    EXPECT_EQ(permits.load(), 0);
    EXPECT_EQ(max_permits.load(), 1);
    EXPECT_EQ(ctx.progress(), 1.0);
    EXPECT_EQ(ctx.progress_message(), "batch done: 3 images");
    EXPECT_EQ(thumbnail_batches_running(), 0u);
}

TEST_F(ThumbnailTaskTest, AShutdownDuringThePermitWaitEndsTheBatchBeforeThePhoto) {
    mt::write_png(photo("a.png"), mt::picture(120, 90));
    ThumbnailLayout layout(dir.path / "thumbnails");
    fs::create_directories(layout.dir());
    auto submission = build_thumbnail_batch_submission("batch_2", thumbnail_payloads_for(layout, {photo("a.png").string()}),
                                                       "backfill");
    std::stop_source stop;
    int permits = 0;
    ThumbnailBatchHooks hooks;
    hooks.blurhashes = &cache;
    hooks.acquire_permit = [&] {
        ++permits;
        stop.request_stop();  // the exit came while this batch waited for its permit
    };
    hooks.release_permit = [&] { --permits; };
    TaskContext ctx("batch_2", submission.payload, 1, stop.get_token());
    auto r = run_thumbnail_batch(ctx, hooks);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "batch interrupted by shutdown");
    EXPECT_EQ(permits, 0);
    EXPECT_FALSE(fs::exists(layout.thumbnail_path_for(photo("a.png").string())));
    EXPECT_EQ(thumbnail_batches_running(), 0u);
}

// A photo whose read never ends (a pipe nobody writes to): a shutdown must not wait for it. The
// batch stops waiting, says it was interrupted (the queue runs it again) and leaves the photo's
// thread to end on its own, without touching the batch caller's BlurHash cache.
TEST_F(ThumbnailTaskTest, AShutdownEndsTheWaitForAPhotoStillDecoding) {
    const fs::path stuck = photo("stuck.jpg");
    ASSERT_EQ(::mkfifo(stuck.c_str(), 0600), 0);
    mt::write_png(photo("next.png"), mt::picture(120, 90));
    ThumbnailLayout layout(dir.path / "thumbnails");
    fs::create_directories(layout.dir());
    auto submission = build_thumbnail_batch_submission(
        "batch_3", thumbnail_payloads_for(layout, {stuck.string(), photo("next.png").string()}), "backfill");
    std::stop_source stop;
    std::atomic<int> permits{0};
    auto batch_cache = std::make_unique<BlurhashCache>(dir.path / "batch-blurhashes.json");
    ThumbnailBatchHooks hooks;
    hooks.blurhashes = batch_cache.get();
    hooks.acquire_permit = [&] { ++permits; };
    hooks.release_permit = [&] { --permits; };
    hooks.item_timeout = std::chrono::seconds(40);  // far longer than the stop may take
    TaskContext ctx("batch_3", submission.payload, 1, stop.get_token());
    std::optional<qm::Result<void>> r;
    std::atomic<bool> returned{false};
    std::thread batch([&] {
        r = run_thumbnail_batch(ctx, hooks);
        returned = true;
    });
    // The photo's thread has opened the pipe once a writer can open it without blocking; the
    // writer stays open, so that thread now waits in its read.
    int writer = -1;
    for (int i = 0; i < 2000 && writer < 0; ++i) {
        writer = ::open(stuck.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(writer, 0) << "the photo's read never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    batch.join();
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(waited, std::chrono::seconds(20)) << "the batch waited for the photo instead of the shutdown";
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().message, "batch interrupted by shutdown");
    EXPECT_EQ(permits.load(), 0);
    EXPECT_EQ(thumbnail_batches_running(), 0u);
    EXPECT_FALSE(fs::exists(layout.thumbnail_path_for(photo("next.png").string()))) << "no photo after the stop";
    // The caller's cache goes; the photo's thread, let go now, must not write into it.
    batch_cache.reset();
    ::close(writer);
    // Every later open of the pipe by that thread meets a writer that closes at once (end of
    // file), until no reader has come for a second.
    for (auto quiet = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - quiet < std::chrono::seconds(1);) {
        const int w = ::open(stuck.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) {
            ::close(w);
            quiet = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST_F(ThumbnailTaskTest, BadPayloadsFailTheTask) {
    ThumbnailBatchHooks hooks;
    hooks.blurhashes = &cache;
    struct Case {
        std::string payload;
        std::string error_start;
    } cases[] = {{"", "missing payload"}, {"{\"images\":[]} 1", ""}, {"not json", ""}};
    for (const auto& c : cases) {
        TaskContext ctx("k", c.payload, 1, std::stop_token());
        auto r = run_thumbnail_batch(ctx, hooks);
        ASSERT_FALSE(r) << c.payload;
        if (!c.error_start.empty()) EXPECT_EQ(r.error().message, c.error_start);
    }
    TaskContext empty("k", "{\"images\":[]}", 1, std::stop_token());
    EXPECT_TRUE(run_thumbnail_batch(empty, hooks));
    EXPECT_EQ(empty.progress_message(), "batch done: 0 images");
}

TEST_F(ThumbnailTaskTest, UnreadablePayloadThroughTheQueueIsRetriedThenDeadLettered) {
    std::atomic<std::int64_t> now{1'000'000};
    QueueOptions o;
    o.db_path = dir.path / "tasks.db";
    o.max_concurrency = 1;
    o.clock = [&] { return now.load(); };
    ThumbnailBatchHooks hooks;
    hooks.blurhashes = &cache;
    o.modules.push_back(QueueModule{"thumbnails", {{"thumbnail", [&](TaskContext& c) { return run_thumbnail_batch(c, hooks); }}}});
    auto q = TaskQueue::open(std::move(o));
    ASSERT_TRUE(q);
    auto rx = (*q)->subscribe();
    auto s = build_thumbnail_batch_submission("batch_9", {}, "backfill");
    s.payload = "{\"images\": [tru";
    ASSERT_TRUE((*q)->submit("thumbnails", s));
    std::stop_source stop;
    std::thread runner([&] { (*q)->run(stop.get_token()); });
    int failures = 0;
    bool dead = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!dead && std::chrono::steady_clock::now() < deadline) {
        auto e = rx->recv(std::chrono::milliseconds(100));
        if (!e) {
            now += 60'000;  // past any back-off so far
            (*q)->wake();
            continue;
        }
        if (e->kind == TaskEvent::Kind::failed) ++failures;
        if (e->kind == TaskEvent::Kind::dead_lettered) dead = true;
    }
    stop.request_stop();
    runner.join();
    EXPECT_TRUE(dead);
    EXPECT_EQ(failures, 3);
}

}  // namespace

namespace {

// The thumbnail JPEG's pixels.
DecodedRgb thumbnail_pixels(const fs::path& thumb) {
    const std::string bytes = mt::read(thumb);
    auto d = decode_rgb_by_format(mt::bytes_of(bytes));
    EXPECT_TRUE(d) << thumb;
    return d ? *d : DecodedRgb{};
}

}  // namespace

// A PNG, WebP or HEIF photo with an alpha channel whose transparent pixels hold noise gives a
// thumbnail that shows them on the checkerboard and the BlurHash of that photo composited onto
// white, on the scaled road and on the whole-file road (the noise, or black, showed through).
TEST_F(ThumbnailTaskTest, TransparentPixelsShowTheBoardInThumbnailsAndWhiteInBlurHashes) {
    const auto img = mt::noise_under_alpha(600, 400, 60);
    const auto reference = photo("reference.png");
    mt::write_png(reference, mt::onto_white(img));
    const auto ref_thumb = dir.path / "reference.thumb.jpg";
    ASSERT_TRUE(run_thumbnail_task(reference.string(), ref_thumb.string(), true, std::nullopt, cache));
    const auto ref_pixels = thumbnail_pixels(ref_thumb);
    const auto ref_average = mt::blurhash_average(cache.get(reference.string()).value_or(""));

    struct Case {
        const char* name;
        const char* saver;
        int tolerance;  // HEIF is stored with a colour conversion of its own
    } cases[] = {
        {"alpha.png", "png", 3},        // scaled road
        {"alpha-png.dat", "png", 3},    // whole-file road (sniffed as PNG)
        {"alpha.webp", "webp", 3},      // scaled road
        {"alpha.heic", "heif", 8},      // whole-file road
    };
    for (const auto& c : cases) {
        const auto p = photo(c.name);
        if (!mt::write_rgba(p, img, c.saver)) {
            ASSERT_NE(std::string_view(c.saver), "png");
            std::printf("[ note ] %s: no %s saver here, case skipped\n", c.name, c.saver);
            continue;
        }
        const auto thumb = dir.path / (std::string(c.name) + ".thumb.jpg");
        auto out = run_thumbnail_task(p.string(), thumb.string(), true, std::nullopt, cache);
        ASSERT_TRUE(out) << c.name << ": " << out.error().message;
        const auto pixels = thumbnail_pixels(thumb);
        ASSERT_EQ(pixels.width, 400u) << c.name;
        ASSERT_EQ(pixels.height, 267u) << c.name;
        // The transparent border is 40 px wide at this scale: its outer 30 px show the
        // checkerboard (squares of 16, light at the corner), none of the noise under alpha 0.
        const std::uint32_t side = checkerboard_square(pixels.width, pixels.height);
        int worst = 0;
        double inner_diff = 0;
        std::size_t inner = 0;
        for (std::uint32_t y = 0; y < pixels.height; ++y)
            for (std::uint32_t x = 0; x < pixels.width; ++x) {
                const std::size_t i = (std::size_t{y} * pixels.width + x) * 3;
                const bool border = x < 30 || y < 30 || x + 30 >= pixels.width || y + 30 >= pixels.height;
                const bool opaque = x >= 50 && y >= 50 && x + 50 < pixels.width && y + 50 < pixels.height;
                const std::array<int, 3> square =
                    ((x / side + y / side) & 1U) ? std::array<int, 3>{214, 211, 209} : std::array<int, 3>{245, 245, 244};
                for (int k = 0; k < 3; ++k) {
                    if (border) worst = std::max(worst, std::abs(pixels.pixels[i + k] - square[k]));
                    if (opaque) inner_diff += std::abs(pixels.pixels[i + k] - ref_pixels.pixels[i + k]);
                }
                inner += opaque ? 3 : 0;
            }
        EXPECT_LE(worst, 12) << c.name << ": the border shows the board, not the colours hidden under alpha 0";
        // Where the picture is opaque the thumbnail is the picture's own.
        EXPECT_LT(inner_diff / static_cast<double>(inner), c.tolerance) << c.name;
        // The BlurHash sees the colours over white, never the board.
        const auto average = mt::blurhash_average(cache.get(p.string()).value_or(""));
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(average[k], ref_average[k], c.tolerance) << c.name << ": BlurHash average, channel " << k;
    }
}

// The thumbnail size rule (longer side 400, the shorter round(side × 400 ÷ longer)) for common
// camera sizes, with the scaled decode already at that size so the thumbnail is not resampled a
// second time (2140 × 1200 came out 399 × 224 and was scaled up again to 400 × 225).
TEST_F(ThumbnailTaskTest, CommonCameraSizesGetTheSizeRuleWithoutASecondResample) {
    struct Case {
        std::uint32_t w, h;
        ImageSize expected;
    } cases[] = {
        {2140, 1200, {400, 224}}, {6000, 4000, {400, 267}}, {4000, 3000, {400, 300}}, {5472, 3648, {400, 267}},
        {4032, 3024, {400, 300}}, {3024, 4032, {300, 400}}, {1920, 1080, {400, 225}}, {4000, 2250, {400, 225}},
        {5184, 3456, {400, 267}}, {4928, 3264, {400, 265}}, {2592, 1944, {400, 300}}, {1080, 1920, {225, 400}},
        {3000, 2000, {400, 267}}, {1200, 2140, {224, 400}}, {2048, 1365, {400, 267}}, {4160, 3120, {400, 300}},
    };
    for (const auto& c : cases) {
        // A smooth gradient: cheap to make at camera sizes, and any extra resample shows in the size.
        DecodedRgb img{std::vector<std::uint8_t>(std::size_t{c.w} * c.h * 3), c.w, c.h};
        for (std::uint32_t y = 0; y < c.h; ++y)
            for (std::uint32_t x = 0; x < c.w; ++x) {
                auto* q = &img.pixels[(std::size_t{y} * c.w + x) * 3];
                q[0] = static_cast<std::uint8_t>(x * 255 / c.w);
                q[1] = static_cast<std::uint8_t>(y * 255 / c.h);
                q[2] = 128;
            }
        const auto p = photo(fmt::format("camera-{}x{}.jpg", c.w, c.h));
        mt::write(p, mt::jpeg_bytes(img, 85));
        const std::string label = fmt::format("{}x{}", c.w, c.h);
        auto rule = fit_within(c.w, c.h, kThumbnailSide);
        ASSERT_TRUE(rule);
        EXPECT_EQ(*rule, c.expected) << label << ": the table follows the size rule";
        auto decoded = scaled_decode(p, kThumbnailSide, AlphaRule::onto_white);
        ASSERT_TRUE(decoded) << label << ": " << decoded.error().message;
        EXPECT_EQ((ImageSize{decoded->width, decoded->height}), c.expected) << label << ": decoded at the thumbnail size";
        const auto thumb = dir.path / (label + ".thumb.jpg");
        auto out = run_thumbnail_task(p.string(), thumb.string(), false, std::nullopt, cache);
        ASSERT_TRUE(out) << label << ": " << out.error().message;
        EXPECT_EQ(mt::jpeg_size(thumb), c.expected) << label;
        fs::remove(p);
    }
}
