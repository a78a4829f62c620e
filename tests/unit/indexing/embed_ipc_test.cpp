// The indexing commands on a data folder of their own (XDG_DATA_HOME from CTest), without a
// CLIP model: photos are indexed as placeholders.
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/embed_ipc.hpp"
#include "core/shared_state.hpp"
#include "core/ui_events.hpp"
#include "db/relational_db.hpp"
#include "db/vector_db.hpp"
#include "indexing_fixture.hpp"
#include "platform/data_dirs.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each job gets a detached thread of its own, and both executors share that one function, so
// events may be published off the test's thread.
qm::app::Executors thread_executors() {
    auto spawn = [](qm::app::Job job) { std::thread(std::move(job)).detach(); };
    return qm::app::Executors{spawn, spawn};
}

// Collects every published event under a mutex, since publishers may run on other threads. The
// callback captures this, so the object must stay at one address until the destructor
// unsubscribes. id is declared last so that m and events exist before the first event can arrive.
struct Recorder {
    std::mutex m;
    std::vector<qm::ui_events::Event> events;
    std::uint64_t id = qm::ui_events::subscribe([this](const qm::ui_events::Event& e) {
        std::lock_guard lock(m);
        events.push_back(e);
    });
    ~Recorder() { qm::ui_events::unsubscribe(id); }
    std::vector<json> of(std::string_view name) {
        std::lock_guard lock(m);
        std::vector<json> out;
        for (const auto& e : events)
            if (e.name == name) out.push_back(json::parse(e.data));
        return out;
    }
};

TEST(EmbedIpc, IndexesTheConfiguredFoldersAndRefusesASecondStart) {
    // The next line deletes the whole app data folder; without this skip a plain run could wipe a
    // real library.
    if (std::getenv("QM_INDEXING_IPC") == nullptr) GTEST_SKIP() << "needs its own XDG_DATA_HOME from CTest";
    fs::remove_all(qm::platform::app_data_dir());  // a fresh library on every run
    const fs::path data = qm::platform::app_data_dir();
    const fs::path photos = data / "photos";
    // Seeds 1 to 3 give each photo different pixels, so no two have the same content.
    for (int i = 0; i < 3; ++i) it::write_photo(photos / ("p" + std::to_string(i) + ".jpg"), 1024, 768, {}, i + 1);
    it::write_file(data / "config.json", json{{"image_dirs", {photos.string()}}}.dump());
    ASSERT_TRUE(qm::db::init_read_db(qm::platform::photo_db_path()));
    ASSERT_TRUE(qm::db::open_shared_vector_store(*qm::db::read_db(), data));

    qm::app::Dispatcher d(nullptr, thread_executors());
    qm::app::register_embed_commands(d);
    Recorder rec;
    // Nothing below waits or polls: the checks on the last events rely on call() returning only
    // after the run has finished. Channel number 9 must come back as the id of each message
    // checked.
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
    // With no model the three rows are placeholders, so all of them still wait for a vector.
    EXPECT_EQ(qm::db::VectorDb::shared().paths_pending_embedding()->size(), 3u);

    auto again = d.call("embed_images_stream", json{{"onProgress", {{"__channel__", 10}}}});
    ASSERT_TRUE(again);
    EXPECT_EQ(rec.of("channel").back()["message"]["status"], "索引完成，新增 0 张");

    // Setting the flag by hand tests the refusal without racing a real run. It is cleared before
    // the assertions, because a failing ASSERT returns at once and would leave the shared status
    // marked as running.
    qm::core::embed_status()->lock()->running = true;
    auto refused = d.call("embed_images_stream", json::object());
    qm::core::embed_status()->lock()->running = false;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "索引任务已在运行中");
    EXPECT_TRUE(d.call("stop_embed"));
}

}  // namespace
