// The indexing commands on a data folder of their own (XDG_DATA_HOME from CTest), without a
// CLIP model: photos are indexed as placeholders.
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/ipc/bridge_ipc.hpp"
#include "ml/hub.hpp"
#include "app/ipc/embed_ipc.hpp"
#include "app/ipc/indexing_ipc.hpp"
#include "core/shared_state.hpp"
#include "core/ui_events.hpp"
#include "db/sql/library_database.hpp"
#include "db/photo_library.hpp"
#include "common/indexing_fixture.hpp"
#include "platform/data_dirs.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "service/indexing/embed_task.hpp"
#include "service/indexing/folder_prescan.hpp"
#include "service/library/folders/source_status.hpp"
#include "service/indexing/thumbnail_totals.hpp"
#include "common/thread_executors.hpp"

using qm_test::thread_executors;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Collects the UI events sent during its lifetime. The mutex is needed because commands run on
// threads of their own, so events can arrive while the test reads.
struct Recorder {
    std::mutex m;
    std::vector<qm::ui_events::Event> events;
    // Declared last on purpose: the initializer subscribes at once, and the callback uses the
    // mutex and the vector, which must be constructed by then.
    std::uint64_t id = qm::ui_events::subscribe([this](const qm::ui_events::Event& e) {
        std::lock_guard lock(m);
        events.push_back(e);
    });
    ~Recorder() { qm::ui_events::unsubscribe(id); }
    // Parses the matching events in order of arrival, so back() is the latest. Parsing sorts the
    // keys, so checks on key order need texts() instead.
    std::vector<json> of(std::string_view name) {
        std::lock_guard lock(m);
        std::vector<json> out;
        for (const auto& e : events)
            if (e.name == name) out.push_back(json::parse(e.data));
        return out;
    }
    std::vector<std::string> texts(std::string_view name) {
        std::lock_guard lock(m);
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.name == name) out.push_back(e.data);
        return out;
    }
};

// The folder's status row once `ready` holds for it (the refreshes run after the command).
std::optional<qm::SourceStatus> await_source(const std::string& dir, const std::function<bool(const qm::SourceStatus&)>& ready) {
    // Polls every 50 ms for up to 60 seconds. A failed listing, an absent row and a row that is
    // not ready all mean another try; only the deadline gives nullopt.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        if (auto rows = qm::service::list_sources(qm::db::read_db())) {
            if (auto it = rows->sources.find(dir); it != rows->sources.end() && ready(it->second)) return it->second;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

// One library is carried through the whole test, so the steps depend on their order: the stopped
// run adds 0 photos, the next adds 3, and a repeat adds 0.
TEST(EmbedIpc, IndexesTheConfiguredFoldersAndRefusesASecondStart) {
    // This guard must stay ahead of the remove_all below, which deletes the whole application data
    // folder. Without the variable, that could be the user's real library.
    if (std::getenv("QM_INDEXING_IPC") == nullptr) GTEST_SKIP() << "needs its own XDG_DATA_HOME from CTest";
    fs::remove_all(qm::platform::app_data_dir());  // a fresh library on every run
    const fs::path data = qm::platform::app_data_dir();
    const fs::path photos = data / "photos";
    for (int i = 0; i < 3; ++i) it::write_photo(photos / ("p" + std::to_string(i) + ".jpg"), 1024, 768, {}, i + 1);
    // The start command is given only a progress channel; the folders to index come from
    // image_dirs here.
    it::write_file(data / "config.json", json{{"image_dirs", {photos.string()}}}.dump());
    // The read database must open first, because the vector store is opened from it and the
    // pointer is dereferenced.
    ASSERT_TRUE(qm::db::init_read_db(qm::platform::photo_db_path()));
    ASSERT_TRUE(qm::db::open_shared_vector_store(*qm::db::read_db(), data));

    qm::app::Dispatcher d(nullptr, thread_executors());
    qm::app::register_embed_commands(d, qm::ml::ai_hub());
    qm::app::register_bridge_commands(d);
    Recorder rec;

    // A run stopped while it compares: every folder is recounted and marked stopped by the user.
    const auto stopper = qm::ui_events::subscribe([](const qm::ui_events::Event& e) {
        // Asking for the stop inside the event handler places it in the compare phase whatever the
        // machine's speed. After the call returns it would be too late, as the final message is
        // already there.
        if (e.name == "embed-progress" && json::parse(e.data)["phase"] == "compare") qm::service::request_embed_stop();
    });
    auto stopped = d.call("embed_images_stream", json{{"onProgress", {{"__channel__", 8}}}});
    // Unsubscribed before the next run, which would otherwise be stopped in its compare phase as
    // well.
    qm::ui_events::unsubscribe(stopper);
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_EQ(*stopped, (json{{"status", "started"}}));
    EXPECT_EQ(rec.of("channel").back()["message"]["status"], "索引已停止（新增 0 张）");
    const auto after_stop = await_source(photos.string(), [](const qm::SourceStatus& s) { return s.stopped_manually; });
    ASSERT_TRUE(after_stop) << "no refreshed status after the stopped run";
    EXPECT_EQ(after_stop->total, 3u);
    EXPECT_EQ(after_stop->indexed, 0u);
    EXPECT_EQ(after_stop->error, std::nullopt);

    auto r = d.call("embed_images_stream", json{{"onProgress", {{"__channel__", 9}}}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (json{{"status", "started"}}));
    const auto channel = rec.of("channel");
    ASSERT_FALSE(channel.empty());
    EXPECT_EQ(channel.back()["id"], 9);
    EXPECT_EQ(channel.back()["message"]["status"], "索引完成，新增 3 张");
    EXPECT_EQ(channel.back()["message"]["is_running"], false);
    const auto progress = rec.of("embed-progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["status"], "索引完成 (扫描 3 张, 新增 3 张)");
    EXPECT_EQ(progress.back()["db_count"], 3);
    // Event and channel carry the progress record's own text: its keys in order, error as null.
    for (const auto& text : rec.texts("embed-progress")) {
        // Checked on the raw text, since a parsed object no longer shows the order in which the
        // keys were written.
        EXPECT_TRUE(text.starts_with(R"({"is_running":)")) << text;
        EXPECT_NE(text.find(R"(,"current":)"), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with(R"(,"error":null})") || text.find(R"(,"error":")") != std::string::npos) << text;
    }
    for (const auto& text : rec.texts("channel"))
        EXPECT_NE(text.find(R"(,"message":{"is_running":)"), std::string::npos) << text;
    // Indexed and embedded are separate states: without a model all 3 photos are stored and
    // counted, yet all 3 still wait for a vector.
    EXPECT_EQ(qm::db::PhotoLibrary::shared().paths_pending_embedding()->size(), 3u);
    // The watch getter the UI reads first carries the library count of the run.
    EXPECT_EQ(d.call("get_index_state")->value()["db_count"], 3);
    // Waits for the count and not just for a row, because the row of the stopped run, with 0
    // indexed, may still be there until the refresh ends.
    const auto after_run = await_source(photos.string(), [](const qm::SourceStatus& s) { return s.indexed == 3; });
    ASSERT_TRUE(after_run) << "no refreshed status after the complete run";
    EXPECT_EQ(after_run->status, "done");
    EXPECT_EQ(after_run->total, 3u);
    EXPECT_FALSE(after_run->stopped_manually);
    EXPECT_TRUE(after_run->last_scan_at.has_value());

    auto again = d.call("embed_images_stream", json{{"onProgress", {{"__channel__", 10}}}});
    ASSERT_TRUE(again);
    EXPECT_EQ(rec.of("channel").back()["message"]["status"], "索引完成，新增 0 张");

    // Setting the flag by hand tests the refusal without racing a real run. The temporary lock
    // ends with the statement, so it is not held during the call, and the flag is reset before any
    // assertion can leave the test.
    qm::core::embed_status()->lock()->running = true;
    auto refused = d.call("embed_images_stream", json::object());
    qm::core::embed_status()->lock()->running = false;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "索引任务已在运行中");
    // Answers the same with no run active.
    EXPECT_EQ(*d.call("stop_embed"), (json{{"stopping", true}}));

    qm::app::register_indexing_commands(d, qm::ml::ai_hub());
    // Only p0.jpg gets a thumbnail, so the pre-scan must report 1 thumbnailed beside 3 indexed.
    const auto thumb = qm::media::thumbnail_layout().thumbnail_path_for((photos / "p0.jpg").string());
    it::write_file(thumb, *qm::media::encode_jpeg(it::picture(64, 48), 80));
    // A receipt under the photo size: skipped by the indexer, and the pre-scan says so.
    it::write_file(photos / "receipt.jpg", std::string(51'199, 'x'));
    auto scan = d.call("prescan_dir", json{{"dir", photos.string()}});
    ASSERT_TRUE(scan) << scan.error().message;
    // The receipt is counted in skipped_small and left out of total_photos. The estimate is 1
    // second, not 0, although all 3 photos are already indexed.
    EXPECT_EQ(scan->str(), R"({"dir":")" + photos.string() +
                               R"(","total_photos":3,"already_indexed":3,"already_thumbnailed":1,"estimated_secs":1,)"
                               R"("skipped_small":1,"min_photo_bytes":51200})");
    // A photo whose name is not UTF-8 is not indexed, and the pre-scan says how many and why.
    it::write_file(photos / "raw-\xff.jpg", std::string(60'000, 'x'));
    // At 60,000 bytes the file is above the minimum of 51,200, so its name is the only reason to
    // skip it: the byte 0xFF never occurs in UTF-8.
    scan = d.call("prescan_dir", json{{"dir", photos.string()}});
    // Both extra files go before the assertions, so the totals further down see just the three
    // photos.
    std::filesystem::remove(photos / "raw-\xff.jpg");
    std::filesystem::remove(photos / "receipt.jpg");
    ASSERT_TRUE(scan) << scan.error().message;
    EXPECT_EQ(scan->value()["total_photos"], 3);
    EXPECT_EQ(scan->value()["skipped_non_utf8"], 1);
    // A folder that does not exist is answered with zero photos, not with an error.
    auto missing = d.call("prescan_dir", json{{"dir", (data / "nowhere").string()}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->value()["total_photos"], 0);
    // The first folder is given with a trailing slash, and the answer must return it exactly as
    // given.
    auto stats = d.call("get_dir_stats", json{{"dirs", {photos.string() + "/", data.string()}}});
    ASSERT_TRUE(stats) << stats.error().message;
    // The photos lie in both folders given (one holds the other): each counts them.
    EXPECT_EQ(stats->str(), R"([{"dir":")" + photos.string() + R"(/","count":3},{"dir":")" + data.string() +
                                R"(","count":3}])");
    EXPECT_FALSE(d.call("prescan_dir", json::object())) << "dir is required";

    // Placeholders have no live vector: the photo rows set the thumbnail total.
    EXPECT_EQ(qm::service::disk_photo_total(), 3u);
    EXPECT_EQ(qm::service::last_disk_photo_total().load(), 3u);
    EXPECT_EQ(qm::service::list_source_photo_files().size(), 3u);

    // Photos are waiting for vectors, but without a model the command must fail, not report an
    // empty success.
    auto backfill = d.call("backfill_embeddings");
    ASSERT_FALSE(backfill);
    EXPECT_EQ(backfill.error().message, "CLIP 模型未加载，无法回填向量");
}

TEST(FolderPrescan, EstimateIsTheCeilingAtFivePhotosASecond) {
    // The pairs sit on both sides of multiples of five: 5 photos take 1 second, 6 already take 2,
    // and 0 take none.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 0}, {1, 1}, {5, 1}, {6, 2}, {10, 2}, {11, 3}, {1000, 200}};
    for (auto [photos, secs] : cases) EXPECT_EQ(qm::service::estimated_index_secs(photos), secs) << photos;
}

}  // namespace
