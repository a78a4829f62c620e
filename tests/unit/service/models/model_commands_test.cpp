// The load command's path over injected status, readiness and loading pass; and the throttled
// progress of the duplicate scan's similar stage on a manual clock.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "service/models/ml_service.hpp"
#include "service/cleanup/similar_stage_progress.hpp"

using namespace qm;
using namespace qm::service;

namespace {

struct LoadHarness {
    bool exists = true;
    bool ready = false;
    Result<void> outcome{};
    std::atomic<int> jobs{0};
    std::function<void()> during_job;

    LoadDeps deps() {
        LoadDeps d;
        d.status = [this] {
            ModelStatus s;
            s.exists = exists;
            s.model_dir = "/data/quillmere/models";
            return s;
        };
        d.clip_ready = [this] { return ready; };
        d.job = [this]() -> Result<void> {
            ++jobs;
            if (during_job) during_job();
            return outcome;
        };
        return d;
    }
};

}  // namespace

TEST(LoadModels, AnswersFromTheFilesTheEngineAndARunningLoad) {
    model_state_update(false);
    struct Case {
        const char* why;
        bool exists, ready, already_loading;
        Result<void> outcome;
        ModelLoadResult expected;
        int jobs;
    };
    const std::vector<Case> cases = {
        {"files incomplete", false, false, false, {}, {false, false, "AI 模型文件不完整，请重新下载: /data/quillmere/models"}, 0},
        {"files removed after the engine came up: the file check comes first", false, true, false, {},
         {false, false, "AI 模型文件不完整，请重新下载: /data/quillmere/models"}, 0},
        {"engine already up", true, true, false, {}, {true, true, std::nullopt}, 0},
        {"another load running", true, false, true, {}, {true, false, std::nullopt}, 0},
        {"the pass fails", true, false, false, fail("模型文件未找到: /x"), {true, false, "模型文件未找到: /x"}, 1},
        {"the pass succeeds", true, false, false, {}, {true, true, std::nullopt}, 1},
    };
    for (const auto& c : cases) {
        model_state_update(c.already_loading);
        LoadHarness h;
        h.exists = c.exists;
        h.ready = c.ready;
        h.outcome = c.outcome;
        EXPECT_EQ(load_existing_models(h.deps()), c.expected) << c.why;
        EXPECT_EQ(h.jobs.load(), c.jobs) << c.why;
        EXPECT_EQ(model_state_watch().get().loading, c.already_loading) << c.why;
    }
    model_state_update(false);
}

TEST(LoadModels, OfTwoOverlappingCallsOnlyOneLoads) {
    model_state_update(false);
    LoadHarness h;
    std::promise<void> entered, release;
    auto release_f = release.get_future().share();
    h.during_job = [&] {
        entered.set_value();
        release_f.wait();
    };
    auto first = std::async(std::launch::async, [&] { return load_existing_models(h.deps()); });
    entered.get_future().wait();
    EXPECT_TRUE(model_state_watch().get().loading);
    EXPECT_EQ(load_existing_models(h.deps()), (ModelLoadResult{true, false, std::nullopt}));
    release.set_value();
    EXPECT_EQ(first.get(), (ModelLoadResult{true, true, std::nullopt}));
    EXPECT_EQ(h.jobs.load(), 1);
    EXPECT_FALSE(model_state_watch().get().loading);
}

TEST(SimilarStageProgress, ThrottlesTo250msAlwaysSendsTheFinalRecordAndStopsOnCancel) {
    core::ManualClock clock;
    std::atomic<bool> cancel{false};
    std::vector<DuplicateProgress> sent;
    SimilarStageProgress progress(cancel, [&](const DuplicateProgress& p) { sent.push_back(p); }, clock);

    EXPECT_TRUE(progress(0, 2048));  // right when the stage begins: nothing
    EXPECT_TRUE(sent.empty());
    // Calls 100 ms apart: a record at every third call.
    std::vector<std::uint64_t> sent_at;
    for (std::uint64_t row = 256; row <= 256 * 6; row += 256) {
        clock.advance(std::chrono::milliseconds(100));
        const auto before = sent.size();
        EXPECT_TRUE(progress(row, 2048));
        if (sent.size() > before) sent_at.push_back(row);
    }
    EXPECT_EQ(sent_at, (std::vector<std::uint64_t>{768, 1536}));
    EXPECT_EQ(sent.back(), (DuplicateProgress{"similar", 1536, 2048, 0, false, false}));

    clock.advance(std::chrono::milliseconds(10));
    EXPECT_TRUE(progress(2048, 2048));  // final: sent although only 10 ms passed
    EXPECT_EQ(sent.back().current, 2048u);

    cancel = true;
    const auto before = sent.size();
    clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(progress(1792, 2048));
    EXPECT_FALSE(progress(2048, 2048));
    EXPECT_EQ(sent.size(), before);
}
