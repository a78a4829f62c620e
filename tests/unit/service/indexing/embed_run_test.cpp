// The indexing run's start: the running flag and the ends of the wait for the model, none of
// which reaches the scan (the full runs are the indexing commands' tests).
#include "service/indexing/embed_run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/keyword_embeddings.hpp"
#include "common/temp_dir.hpp"
#include "core/shared_state.hpp"

namespace {

using namespace qm::service;
using nlohmann::json;

// One value the run sent, parsed, with the flag it was sent with: true for the preparing value,
// false for the closing one.
struct EmbedRunSent {
    json message;
    bool throttled;
};

// The first two answers are fixed and only the load error varies, so in these tests a run waiting
// for the model ends by that error, a stop or the time limit.
ModelProbe embed_run_probe(std::optional<std::string> error) {
    return ModelProbe{[] { return true; }, [] { return false; }, [error] { return error; }};
}

// All three ends are successful results carrying a status word, not errors; what went wrong is
// told in the closing value's error field, which is null after a stop.
TEST(EmbedRun, TheModelWaitEndsTheRunWithItsStatusAndAClosingValue) {
    const qm_test::KeywordEmbeddings embeddings([](const std::string&) -> qm::Result<qm::ml::Embedding> {
        return qm::ml::Embedding(qm::ml::kEmbeddingDim, 0.0f);
    });
    struct Case {
        std::optional<std::string> load_error;
        // 60 seconds leaves the stop or the load error to end the wait, while -1 ms is over from
        // the start, so the timeout case needs no real waiting.
        std::chrono::milliseconds wait;
        bool stop_when_preparing;  // stop_embed while the run waits for the model
        const char* status;
        json closing;  // status and error of the last value sent
        const char* why;
    };
    const Case cases[] = {
        {std::nullopt, std::chrono::seconds(60), true, "stopped", {{"status", "已取消"}, {"error", nullptr}},
         "stop_embed reaches the wait for the model"},
        {"no session", std::chrono::seconds(60), false, "model_error",
         {{"status", "模型加载失败"}, {"error", "AI 引擎加载失败: no session"}}, "the load failed"},
        {std::nullopt, std::chrono::milliseconds(-1), false, "model_timeout",
         {{"status", "模型加载超时"}, {"error", "模型加载超时"}}, "never ready within the limit"},
    };
    for (const auto& c : cases) {
        std::mutex m;
        std::vector<EmbedRunSent> sent;
        const auto send = [&](const qm::json::Text& text, bool throttled) {
            std::lock_guard lock(m);
            sent.push_back({json::parse(text.str()), throttled});
            // The stop is asked for from inside the first send, when the run is already under way;
            // a request made before the run began would not reach it.
            if (c.stop_when_preparing && sent.size() == 1) request_embed_stop();
        };
        // A new token for each case, so the stop of the first case cannot end the later ones.
        const auto token = std::make_shared<std::atomic<bool>>(false);
        auto status = run_embed_images(embeddings, embed_run_probe(c.load_error), c.wait, token, send);
        ASSERT_TRUE(status) << c.why << ": " << status.error().message;
        EXPECT_EQ(*status, c.status) << c.why;
        ASSERT_EQ(sent.size(), 2u) << c.why;
        EXPECT_EQ(sent[0].message["status"], "正在准备...") << c.why;
        EXPECT_EQ(sent[0].message["is_running"], true) << c.why;
        EXPECT_TRUE(sent[0].throttled) << c.why;
        EXPECT_EQ(sent[1].message["status"], c.closing["status"]) << c.why;
        EXPECT_EQ(sent[1].message["error"], c.closing["error"]) << c.why;
        EXPECT_EQ(sent[1].message["is_running"], false) << c.why;
        EXPECT_FALSE(sent[1].throttled) << "a closing value is always sent: " << c.why;
        EXPECT_FALSE(qm::core::embed_status()->lock()->running) << "the flag is cleared: " << c.why;
    }
}

// Setting the shared flag by hand stands for a first run. The lock is a temporary released at the
// end of its statement, so the call below can take it in turn.
TEST(EmbedRun, ASecondStartIsRefusedAndLeavesTheRunningFlagToTheFirst) {
    const qm_test::KeywordEmbeddings embeddings([](const std::string&) -> qm::Result<qm::ml::Embedding> {
        return qm::ml::Embedding(qm::ml::kEmbeddingDim, 0.0f);
    });
    qm::core::embed_status()->lock()->running = true;
    int sends = 0;
    // If the start were not refused, the limit that has already passed would end the run at once
    // instead of leaving the test waiting.
    auto refused = run_embed_images(embeddings, embed_run_probe(std::nullopt), std::chrono::milliseconds(-1),
                                    std::make_shared<std::atomic<bool>>(false),
                                    [&](const qm::json::Text&, bool) { ++sends; });
    // Read the flag, then clear it, before the first ASSERT: a failing ASSERT leaves the test at
    // once, and a flag still set would make later runs in this process be refused as busy.
    const bool still_running = qm::core::embed_status()->lock()->running;
    qm::core::embed_status()->lock()->running = false;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, qm::ErrorCode::busy);
    EXPECT_EQ(refused.error().message, "索引任务已在运行中");
    EXPECT_TRUE(still_running) << "the run in progress keeps its flag";
    EXPECT_EQ(sends, 0) << "nothing goes to the refused caller's channel";
}

// A data folder that cannot be written refuses the start with an io error naming the folder:
// nothing is sent, no flag is left set. A folder that can be written keeps no probe file.
TEST(EmbedRun, ADataFolderThatCannotBeWrittenRefusesTheStart) {
    const qm_test::KeywordEmbeddings embeddings([](const std::string&) -> qm::Result<qm::ml::Embedding> {
        return qm::ml::Embedding(qm::ml::kEmbeddingDim, 0.0f);
    });
    qm_test::TempDir tmp;
    std::ofstream(tmp.path / "a-file") << "x";
    // Mode 0555 on the next line leaves this folder readable but not writable; the mode is put
    // back after the loop.
    std::filesystem::create_directories(tmp.path / "locked");
    ::chmod((tmp.path / "locked").c_str(), 0555);
    struct Case { std::filesystem::path dir; const char* why; };
    std::vector<Case> cases = {{tmp.path / "missing", "the folder is gone"},
                               {tmp.path / "a-file", "a file stands where the folder was"}};
    if (::geteuid() != 0) cases.push_back({tmp.path / "locked", "no write access"});  // root writes anywhere
    for (const auto& c : cases) {
        int sends = 0;
        // The probe never becomes ready and the limit is 60 seconds, so a prompt io error shows
        // that the folder is checked before the wait for the model.
        auto refused = run_embed_images(embeddings, embed_run_probe(std::nullopt), std::chrono::seconds(60),
                                        std::make_shared<std::atomic<bool>>(false),
                                        [&](const qm::json::Text&, bool) { ++sends; }, c.dir);
        ASSERT_FALSE(refused) << c.why << ": answered " << *refused;
        EXPECT_EQ(refused.error().code, qm::ErrorCode::io) << c.why;
        // The message has to contain the folder's path, so that the user can tell which one to
        // look at.
        EXPECT_NE(refused.error().message.find(c.dir.string()), std::string::npos) << c.why;
        EXPECT_EQ(sends, 0) << c.why;
        EXPECT_FALSE(qm::core::embed_status()->lock()->running) << c.why;
    }
    ::chmod((tmp.path / "locked").c_str(), 0755);

    // A separate, empty folder: the one above already holds a file and a subfolder, so is_empty
    // could not show whether the probe file was left behind.
    qm_test::TempDir data;
    EXPECT_TRUE(check_data_folder_writable(data.path));
    EXPECT_TRUE(std::filesystem::is_empty(data.path)) << "the probe file is removed";
}

}  // namespace
