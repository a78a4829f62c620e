// The loading pass, the model status and the ModelState watch in this test's own data folder
// (XDG_DATA_HOME from tests.cmake): first without models, then with the tiny models placed
// in the user's model folder. The engine runs in process.
#include <filesystem>
#include <fstream>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/watch_catalogue.hpp"
#include "core/shared_state.hpp"
#include "core/ui_events.hpp"
#include "db/vec/vec_store.hpp"
#include "ml/hub.hpp"
#include "ml/clip_state_seams.hpp"
#include "platform/data_dirs.hpp"
#include "service/models/ml_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm::service;

struct EventLog {
    std::mutex mutex;
    std::vector<qm::ui_events::Event> events;
};

EventLog& watch_events() {
    static EventLog log;
    static const auto id = qm::ui_events::subscribe([](const qm::ui_events::Event& e) {
        std::lock_guard g(log.mutex);
        log.events.push_back(e);
    });
    (void)id;
    return log;
}

std::string newest_model_event() {
    auto& log = watch_events();
    std::lock_guard g(log.mutex);
    for (auto it = log.events.rbegin(); it != log.events.rend(); ++it)
        if (it->name == "bridge:watch:ModelState") return it->data;
    return {};
}

// The watch throttles: the event of the current value may be the trailing one, sent a window later.
std::string last_model_event() {
    const std::string current = qm::json::dump(qm::json::to_value(model_state_watch().get()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (newest_model_event() != current && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return newest_model_event();
}

// Only in the run tests.cmake gives this case, with its own XDG_DATA_HOME.
bool own_data_folder() {
    const char* c = std::getenv("QM_MODELS_CASE");
    return c != nullptr && ::testing::UnitTest::GetInstance()->current_test_info()->name() == std::string(c);
}

void fresh_user_models(bool with_models) {
    qm::core::clip_child_process().store(true);
    const fs::path user = qm::platform::user_model_dir();
    fs::remove_all(user);
    if (!with_models) return;
    fs::create_directories(user);
    const char* bin = std::getenv("QM_BINARY_DIR");
    const fs::path tiny = fs::path(bin ? bin : ".") / "fixtures" / "clip";
    for (const char* f : {"image_encoder_dml.onnx", "text_encoder.onnx", "vocab.txt"}) fs::copy_file(tiny / f, user / f);
}

TEST(MlService, WithoutModelsStatusSaysWhatIsMissing) {
    if (!own_data_folder()) GTEST_SKIP() << "needs its own process and data folder";
    fresh_user_models(false);
    watch_events();
    qm::bridge::model_state_watch().attach(qm::bridge::ui_event_sink());
    const std::string user = qm::platform::user_model_dir().string();

    const auto status = model_status();
    EXPECT_FALSE(status.exists);
    EXPECT_FALSE(status.clip_ready);
    EXPECT_EQ(status.model_dir, user);
    const auto j = status.to_json();
    EXPECT_EQ(j["required_version"], "1.0");
    EXPECT_EQ(j["size_mb"], 0);
    EXPECT_EQ(j["download_url"], "");

    auto pass = load_models_job();
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error().message, "模型文件未找到: " + user);

    model_state_update(true);
    ml_startup();
    EXPECT_EQ(qm::ml::ai_hub().init_error().value_or(""), "AI 引擎加载失败: 模型文件未找到: " + user);
    const auto state = model_state_watch().get();
    EXPECT_FALSE(state.loading);
    EXPECT_FALSE(state.exists);
    EXPECT_FALSE(state.clip_ready);
    EXPECT_NE(last_model_event().find("\"loading\":false"), std::string::npos) << last_model_event();

    // Only the image encoder: the folder is chosen, the files still count as missing.
    fs::create_directories(user);
    std::ofstream(fs::path(user) / "image_encoder_dml.onnx") << "x";
    EXPECT_FALSE(model_status().exists);
}

TEST(MlService, WithTheTinyModelsTheStartUpLoadReachesReady) {
    if (!own_data_folder()) GTEST_SKIP() << "needs its own process and data folder";
    fresh_user_models(true);
    watch_events();
    qm::bridge::model_state_watch().attach(qm::bridge::ui_event_sink());
    model_state_update(true);
    EXPECT_TRUE(model_state_watch().get().loading);
    EXPECT_TRUE(model_status().exists);
    EXPECT_FALSE(model_status().clip_ready);

    ml_startup();
    const auto state = model_state_watch().get();
    EXPECT_FALSE(state.loading);
    EXPECT_TRUE(state.exists);
    EXPECT_TRUE(state.clip_ready);
    EXPECT_EQ(state.inference_backend, "CPU");
    EXPECT_EQ(state.model_dir, qm::platform::user_model_dir().string());
    const std::string event = last_model_event();
    EXPECT_NE(event.find("\"clip_ready\":true"), std::string::npos) << event;
    EXPECT_NE(event.find("\"loading\":false"), std::string::npos) << event;

    // The library's vector store came up with the pass; a second pass keeps it.
    auto store = qm::db::current_vec_store();
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_TRUE(load_models_job());
    auto again = qm::db::current_vec_store();
    ASSERT_TRUE(again);
    EXPECT_EQ(store->get(), again->get());

    auto v = qm::ml::ai_hub().embed_text("red");
    ASSERT_TRUE(v) << v.error().message;

    // A removed encoder after the engine came up: the pass still succeeds, the error is stored.
    fs::remove(qm::platform::user_model_dir() / "image_encoder_dml.onnx");
    EXPECT_TRUE(load_models_job());
    EXPECT_EQ(qm::ml::ai_hub().init_error().value_or(""), "模型文件未找到: " + qm::platform::user_model_dir().string());
}

TEST(MlService, WatchdogStoresTheTimeoutTextOnlyWhenInitHangs) {
    qm::core::clip_child_process().store(true);
    qm::ml::reset_clip_state();
    auto done = std::make_shared<std::atomic<bool>>(false);
    clip_init_watchdog(done, "/m", std::chrono::milliseconds(1), 3);
    EXPECT_EQ(qm::ml::ai_hub().init_error().value_or(""), "模型加载超时 (300s), 目录: /m");

    qm::ml::ai_hub().set_init_error("earlier");
    done->store(true);
    clip_init_watchdog(done, "/m", std::chrono::milliseconds(1), 3);
    EXPECT_EQ(qm::ml::ai_hub().init_error().value_or(""), "earlier");
}

}  // namespace
