// The worker pool's provider over a fake worker client: requests, reply checks, readiness.
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit/ml/clip_test_env.hpp"
#include "core/shared_state.hpp"
#include "ml/runtime/clip_worker_client.hpp"
#include "ml/worker/clip_worker_provider.hpp"
#include "ml/engine/embed_batch.hpp"

namespace {

using namespace qm::ml;
namespace fs = std::filesystem;

// The provider is reached through a global function, so its state outlives a single test. That is
// why each test starts with a WorkerMode.
const EmbeddingProvider& pool() { return worker_pool_clip(); }

// A vector with a single 1 tells the tests which reply came back: unit(7) is known by its element
// 7. Another dim builds a vector of the wrong length, and the modulo keeps the index inside it.
Embedding unit(std::size_t axis, std::size_t dim = kEmbeddingDim) {
    Embedding v(dim, 0.0f);
    v[axis % dim] = 1.0f;
    return v;
}

// Stands in for the worker process. It records the kind and item count of each request, then
// answers with the same preset vectors whatever was asked, so a test can hand the provider a reply
// that does not fit.
class FakeClient final : public ClipWorkerClient {
public:
    std::vector<ClipRequestKind> kinds;
    std::vector<std::size_t> sizes;
    std::vector<Embedding> reply;  // what every request answers
    bool spawn_ok = true;

    qm::Result<ClipWorkerReady> ensure_worker(const fs::path&) override { return ClipWorkerReady{"CPU", 6}; }
    qm::Result<void> get_or_spawn(const fs::path&) override {
        if (!spawn_ok) return qm::fail("CLIP worker 重建冷却中，请稍后重试");
        return {};
    }
    qm::Result<std::vector<Embedding>> request(ClipRequestKind kind, std::span<const std::string> texts,
                                               std::span<const std::span<const std::uint8_t>> blobs) override {
        kinds.push_back(kind);
        sizes.push_back(texts.size() + blobs.size());
        return reply;
    }
    std::function<void()> before_shutdown;  // runs between the provider's idle test and the shutdown
    int shutdowns = 0;
    // Asks still_idle only after the hook has run, so a use made inside the hook counts. A refusal
    // leaves the shutdown counter alone.
    bool shutdown_if_idle(const std::function<bool()>& still_idle) override {
        if (before_shutdown) before_shutdown();
        if (!still_idle()) return false;
        ++shutdowns;
        return true;
    }
    std::string worker_ep() override { return "CPU"; }
    std::size_t worker_batch() override { return 6; }
};

// Sets up fresh state and the fake client for one test. The fixture keeps its own pointer to the
// client, so a test can change replies after the client is installed; the destructor sets the flag
// to true again for tests that follow in the same process.
struct WorkerMode {
    std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
    WorkerMode() {
        qm::ml::testing::fresh_clip_state();
        qm::core::clip_child_process().store(false);  // QUILLMERE_CLIP_WORKER is unset in the tests
        install_clip_worker_client(client);
    }
    ~WorkerMode() { qm::core::clip_child_process().store(true); }
};

TEST(WorkerMode, NeedsAnInitialisedModelFolder) {
    WorkerMode w;
    EXPECT_EQ(pool().embed_text("a").error().message, "AI 引擎未就绪");
    ASSERT_TRUE(pool().load("/models"));
    EXPECT_TRUE(pool().ready());
    EXPECT_EQ(pool().model_dir(), fs::path("/models"));
    EXPECT_EQ(pool().execution_provider(), "CPU");
    EXPECT_EQ(effective_embed_batch(), 6u) << "the worker's report without a user lock";
    // With the folder already set, a failed spawn reaches the caller with its message unchanged.
    w.client->spawn_ok = false;
    EXPECT_EQ(pool().embed_text("a").error().message, "CLIP worker 重建冷却中，请稍后重试");
}

TEST(WorkerMode, RepliesAreCheckedForCountLengthAndValues) {
    WorkerMode w;
    ASSERT_TRUE(pool().load("/models"));
    std::vector<std::string> texts{"a", "b", "c"};
    const struct {
        std::vector<Embedding> reply;
        bool ok;
        const char* why;
    } cases[] = {
        {{unit(1), unit(2), unit(3)}, true, "one vector a text"},
        {{unit(1), unit(2)}, false, "a vector short: never shifted onto other texts"},
        {{unit(1), unit(2), unit(3), unit(4)}, false, "one too many"},
        {{unit(1), unit(2), unit(3, 256)}, false, "a vector of another length"},
        {{unit(1), Embedding(kEmbeddingDim, NAN), unit(3)}, false, "NaN"},
    };
    for (const auto& c : cases) {
        w.client->reply = c.reply;
        auto v = pool().embed_texts(texts);
        EXPECT_EQ(v.has_value(), c.ok) << c.why;
    }
    // The client records a request before the provider checks the reply, so the refused last case
    // is on record too, with its three texts.
    EXPECT_EQ(w.client->kinds.back(), ClipRequestKind::texts);
    EXPECT_EQ(w.client->sizes.back(), 3u);

    w.client->reply = {};
    EXPECT_EQ(pool().embed_text("a").error().message, "CLIP worker 返回空结果");
    w.client->reply = {unit(1), unit(7)};
    auto last = pool().embed_text("a");
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)[7], 1.0f) << "the reply's last vector";
    // The buffer has the exact size of an RGB input. The two-vector reply set above is still in
    // place and is accepted for a single image as well.
    std::vector<std::uint8_t> rgb(150528, 0);
    ASSERT_TRUE(pool().embed_image_rgb(rgb));
    EXPECT_EQ(w.client->kinds.back(), ClipRequestKind::image_rgb);
    EXPECT_FALSE(pool().embed_texts({})) << "an empty list is still sent; a reply of two vectors for it is refused";
    EXPECT_EQ(w.client->kinds.back(), ClipRequestKind::texts);
}

// The limit is 1,800,000 ms and is inclusive: one millisecond short keeps the worker, and reaching
// it exactly stops it.
TEST(WorkerMode, IdleShutdownAfterThirtyMinutes) {
    WorkerMode w;
    ASSERT_TRUE(pool().load("/models"));
    qm::ml::testing::fake_now_ms += 1'799'999;
    EXPECT_FALSE(pool().unload_if_idle());
    qm::ml::testing::fake_now_ms += 1;
    EXPECT_TRUE(pool().unload_if_idle());
}

// A use that lands between the idle test and the shutdown (the unloader's tick and an embedding
// call on two threads) keeps the worker, as a use between the two tests keeps the in-process
// engine: the stamp is tested again where the worker is taken out.
TEST(WorkerMode, AUseBetweenTheIdleTestAndTheShutdownKeepsTheWorker) {
    WorkerMode w;
    ASSERT_TRUE(pool().load("/models"));
    qm::ml::testing::fake_now_ms += 1'800'000;
    w.client->reply = {unit(1)};
    // The first idle test has passed by the time this runs. The embedding renews the time of last
    // use, so the second test, made through still_idle, says no.
    w.client->before_shutdown = [] { EXPECT_TRUE(pool().embed_text("a")); };
    EXPECT_FALSE(pool().unload_if_idle());
    EXPECT_EQ(w.client->shutdowns, 0);
    // Without this the hook would embed again during the next attempt and keep the worker once
    // more.
    w.client->before_shutdown = nullptr;
    // The clock has not moved since the use in the hook, so a full further period reaches the
    // limit exactly.
    qm::ml::testing::fake_now_ms += 1'800'000;
    EXPECT_TRUE(pool().unload_if_idle());
    EXPECT_EQ(w.client->shutdowns, 1);
}

}  // namespace
