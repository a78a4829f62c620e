// The image commands through the IPC table on a data folder of its own (run by its own CTest
// entry with XDG_DATA_HOME set): scope checks before any decode, fallbacks, tiny thumbnails,
// thumbnail-ready and blurhash-ready events, and the BlurHash save at shutdown.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "service/library/scope/asset_scope.hpp"
#include "app/ipc/ipc_dispatcher.hpp"
#include "app/ipc/thumbnail_ipc.hpp"
#include "core/ui_events.hpp"
#include "media/thumbnails/blurhash_cache.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "media/thumbnails/thumbnail_scheduler.hpp"
#include "media/thumbnails/thumbnail_serving.hpp"
#include "media/thumbnails/thumbnail_task.hpp"
#include "unit/media/media_fixture.hpp"

namespace {

using namespace qm::media;
using namespace std::chrono_literals;

struct Events {
    std::mutex m;
    std::condition_variable cv;
    std::vector<qm::ui_events::Event> seen;
    std::uint64_t id;
    Events() {
        id = qm::ui_events::subscribe([this](const qm::ui_events::Event& e) {
            std::lock_guard l(m);
            seen.push_back(e);
            cv.notify_all();
        });
    }
    ~Events() { qm::ui_events::unsubscribe(id); }
    bool wait_for(const std::string& name, std::function<bool(const nlohmann::json&)> match) {
        std::unique_lock l(m);
        return cv.wait_for(l, 30s, [&] {
            for (const auto& e : seen)
                if (e.name == name && match(nlohmann::json::parse(e.data))) return true;
            return false;
        });
    }
};

class ServingIpc : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("QM_MEDIA_SERVING") == nullptr) GTEST_SKIP() << "runs as its own CTest entry";
        const fs::path data_home = std::getenv("XDG_DATA_HOME");
        // The folder lives in the build tree: what an earlier run left there would answer
        // this run's requests from the cache. Cleared once, before the cache folder's first use.
        static const bool cleared = [&] {
            std::error_code ec;
            fs::remove_all(data_home, ec);
            return true;
        }();
        (void)cleared;
        photos = data_home / "photos";
        fs::create_directories(photos);
        qm::service::asset_scope().add_root(photos);
        mt::write(photos / "good.jpg", mt::jpeg_bytes(mt::picture(800, 600)));
        mt::write(photos / "corrupt.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(60'000, 'c'));
        mt::write_png(photos / "pic.png", mt::picture(300, 200));
        mt::write(photos / "turned.jpg", mt::jpeg_bytes(mt::picture(80, 40)));
        mt::add_exif(photos / "turned.jpg", 6);
        outside = fs::path(std::getenv("XDG_DATA_HOME")) / "elsewhere.jpg";
        mt::write(outside, mt::jpeg_bytes(mt::picture(200, 100)));
        qm::app::register_thumbnail_commands(dispatcher);
    }
    qm::app::Dispatcher dispatcher{nullptr, qm::app::Executors{[](qm::app::Job j) { j(); }, [](qm::app::Job j) { j(); }}};
    fs::path photos, outside;
    std::string p(const char* name) { return (photos / name).string(); }
};

TEST_F(ServingIpc, BatchAnswersThumbnailsFallbacksAndNothingOutsideTheScope) {
    auto answer = dispatcher.call("get_images_batch", {{"paths", {p("good.jpg"), p("corrupt.jpg"), outside.string(), p("good.jpg")}}});
    ASSERT_TRUE(answer) << answer.error().message;
    const auto r = std::optional(answer->value());
    const auto& layout = thumbnail_layout();
    EXPECT_EQ((*r)[p("good.jpg")]["path"], layout.thumbnail_path_for(p("good.jpg")));
    EXPECT_TRUE(thumbnail_file_is_valid(layout.thumbnail_path_for(p("good.jpg"))));
    EXPECT_EQ((*r)[p("corrupt.jpg")]["path"], p("corrupt.jpg"));
    EXPECT_FALSE(fs::exists(layout.thumbnail_path_for(p("corrupt.jpg"))));
    EXPECT_EQ((*r)[outside.string()]["path"], outside.string());
    EXPECT_FALSE(fs::exists(layout.thumbnail_path_for(outside.string())));  // never decoded
    EXPECT_EQ(r->size(), 3u);

    auto existing = dispatcher.call("get_images_batch", {{"paths", {p("pic.png"), outside.string()}}, {"existingOnly", true}});
    ASSERT_TRUE(existing);
    EXPECT_TRUE(existing->value().empty());
}

TEST_F(ServingIpc, TinyImagesOnlyForJpegsInsideTheScope) {
    auto tiny = dispatcher.call("get_tiny_image", {{"path", p("turned.jpg")}});
    ASSERT_TRUE(tiny) << tiny.error().message;
    EXPECT_EQ(mt::jpeg_size(tiny->value()["path"].get<std::string>()), (ImageSize{32, 32}));
    auto png = dispatcher.call("get_tiny_image", {{"path", p("pic.png")}});
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error().message, "Failed to get image info");
    EXPECT_FALSE(dispatcher.call("get_tiny_image", {{"path", outside.string()}}));
    auto original = dispatcher.call("get_original_image", {{"path", "/no/such.jpg"}});
    ASSERT_TRUE(original);
    EXPECT_EQ(original->value()["path"], "/no/such.jpg");
}

// An on-demand thumbnail hands its blur score to the installed sink (media writes no rows), and
// a BlurHash made from a photo with alpha shows its transparent pixels as white, also when its
// thumbnail shows them on the checkerboard.
TEST_F(ServingIpc, OnDemandScoresGoToTheSinkAndBlurHashesShowTransparencyOnWhite) {
    std::mutex m;
    std::vector<std::pair<std::string, double>> stored;
    set_blur_score_sink([&](std::span<const std::pair<std::string, double>> s) -> qm::Result<void> {
        std::lock_guard lock(m);
        stored.insert(stored.end(), s.begin(), s.end());
        return {};
    });
    const auto img = mt::noise_under_alpha(300, 200, 40);
    ASSERT_TRUE(mt::write_rgba(photos / "alpha.png", img, "png"));
    mt::write_png(photos / "alpha-reference.png", mt::onto_white(img));
    auto made = ensure_thumbnail_ready(p("alpha.png"), false);
    ASSERT_TRUE(made) << made.error().message;
    {
        std::lock_guard lock(m);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].first, p("alpha.png"));
        EXPECT_GE(stored[0].second, 0.0);
    }
    set_blur_score_sink({});
    // Neither has a thumbnail: the hashes come from the photos themselves.
    ASSERT_TRUE(mt::write_rgba(photos / "alpha-unseen.png", img, "png"));
    auto reference = compute_blurhash(p("alpha-reference.png"));
    ASSERT_TRUE(reference) << reference.error().message;
    auto from_photo = compute_blurhash(p("alpha-unseen.png"));
    ASSERT_TRUE(from_photo) << from_photo.error().message;
    const auto a = mt::blurhash_average(*from_photo), r = mt::blurhash_average(*reference);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], r[k], 3) << "channel " << k;
    // alpha.png has a current thumbnail, which shows its clear border on the checkerboard: the
    // hash is still made from the photo's colours over white, never from the board.
    blurhash_cache().clear();
    auto beside_thumbnail = compute_blurhash(p("alpha.png"));
    ASSERT_TRUE(beside_thumbnail) << beside_thumbnail.error().message;
    const auto b = mt::blurhash_average(*beside_thumbnail);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(b[k], r[k], 3) << "beside the thumbnail, channel " << k;
}

// A photo saved over in place (same path, so the same thumbnail names) shows its new picture
// on every road the grid and the viewer ask by, once its thumbnails are older than it.
TEST_F(ServingIpc, APhotoSavedOverInPlaceGetsNewThumbnails) {
    const auto flat = [](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        DecodedRgb img{{}, 320, 240};
        for (int i = 0; i < 320 * 240; ++i) img.pixels.insert(img.pixels.end(), {r, g, b});
        return img;
    };
    const auto red_of = [](const std::string& file) {
        auto d = decode_rgb_by_format(mt::bytes_of(mt::read(file)));
        return d ? static_cast<int>(d->pixels[0]) : -1;
    };
    struct Road {
        const char* name;
        std::function<std::string(const std::string&)> ask;
    } roads[] = {
        {"get_image", [](const std::string& photo) { return get_image(photo, false); }},
        {"get_images_batch", [](const std::string& photo) { return get_images_batch({photo}, false, false)[photo]; }},
        {"ensure_thumbnail_ready", [](const std::string& photo) { return ensure_thumbnail_ready(photo, false).value_or(""); }},
        {"get_tiny_image", [](const std::string& photo) { return get_tiny_image(photo).value_or(""); }},
    };
    int n = 0;
    for (const auto& road : roads) {
        const std::string photo = p(fmt::format("saved-over-{}.jpg", n++).c_str());
        mt::write(photo, mt::jpeg_bytes(flat(220, 20, 20)));
        const std::string first = road.ask(photo);
        ASSERT_NE(first, photo) << road.name;
        ASSERT_GT(red_of(first), 180) << road.name;
        // The edit: a new picture saved at the same path, after the thumbnail was written.
        const auto now = fs::file_time_type::clock::now();
        fs::last_write_time(first, now - std::chrono::minutes(10));
        mt::write(photo, mt::jpeg_bytes(flat(20, 20, 220)));
        fs::last_write_time(photo, now - std::chrono::minutes(1));
        const std::string second = road.ask(photo);
        EXPECT_EQ(second, first) << road.name << ": the same file name";
        EXPECT_LT(red_of(second), 60) << road.name << ": the new picture, not the one before the edit";
    }
}

TEST_F(ServingIpc, EventsForNewThumbnailsAndBackgroundBlurHashes) {
    Events events;
    auto made = ensure_thumbnail_ready(p("pic.png"), true);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_TRUE(events.wait_for("thumbnail-ready", [&](const nlohmann::json& j) {
        return j["path"] == p("pic.png") && j["thumbnail"] == *made;
    }));
    EXPECT_EQ(mt::jpeg_size(*made), (ImageSize{400, 267}));

    const auto answer = ensure_blurhashes({p("turned.jpg"), p("missing.jpg")}, true);
    EXPECT_TRUE(answer.empty());
    EXPECT_TRUE(events.wait_for("blurhash-ready", [&](const nlohmann::json& j) {
        // `done` rides on the last batch that had items; a slow first hash goes out with done false.
        return j["items"].size() == 1 && j["items"][0]["path"] == p("turned.jpg");
    }));
    auto cached = dispatcher.call("get_blurhashes", {{"paths", {p("turned.jpg"), outside.string()}}});
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->value().size(), 1u);
    EXPECT_EQ(cached->value()[p("turned.jpg")].get<std::string>().size(), 16u);

    scheduler_shutdown();
    const auto file = thumbnail_layout().dir() / "blurhashes.json";
    ASSERT_TRUE(fs::exists(file));
    auto doc = nlohmann::json::parse(mt::read(file));
    EXPECT_TRUE(doc.contains(p("turned.jpg")));
    EXPECT_EQ(thumbnail_gen_state().status, "shutdown");
}

}  // namespace
