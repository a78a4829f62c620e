// The worker pool against scripted children (sh scripts standing for `--ocr-worker`), with
// the time-outs shortened to fractions of a second. Each child's behaviour can change after
// its first life through a marker file, so a replacement behaves well.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <thread>

#include "common/temp_dir.hpp"
#include "ocr/ocr_worker_pool.hpp"

using namespace qm::ocr;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAnswerEcho =
    "id=$(printf '%s' \"$l\" | sed 's/.*\"id\":\\([0-9]*\\).*/\\1/')\n"
    "echo \"{\\\"id\\\":$id,\\\"ok\\\":true,\\\"lines\\\":[{\\\"text\\\":\\\"$$\\\",\\\"confidence\\\":0.5}],\\\"error\\\":null}\"\n";

// `first` runs for each request of the first child only; later children answer properly.
std::string script(const std::string& ready, const std::string& first) {
    return std::string("#!/bin/sh\n") + "m=\"$(dirname \"$0\")/marker\"\n" + "if [ -e \"$m\" ]; then echo '" +
           "{\"ready\":true,\"error\":null}'; while read -r l; do\n" + kAnswerEcho + "done; exit 0; fi\n" + "touch \"$m\"\n" +
           ready + "\nwhile read -r l; do\n" + first + "\ndone\n";
}

struct Fake {
    qm_test::TempDir dir{"qm-ocr-pool"};
    OcrPoolOptions options;
    explicit Fake(const std::string& text, std::size_t workers = 1) {
        const auto path = dir / "worker.sh";
        std::ofstream(path) << text;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        options.program = path;
        options.args = {};
        options.workers = workers;
        options.handshake_timeout = 2000ms;
        options.response_timeout = 400ms;
        options.cooldown = 10ms;
    }
    std::shared_ptr<OcrWorkerPool> start() { return OcrWorkerPool::start(dir.path, options); }
};

const std::string kReadyEcho = "echo '{\"ready\":true,\"error\":null}'";

template <class F>
bool eventually(F done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

TEST(OcrWorkerPool, FaultsFailOneJobAndTheWorkerComesBack) {
    struct Case {
        const char* why;
        std::string first;  // what the first child does with a request
        std::string error_start;
    };
    const Case cases[] = {
        {"a crash mid-request", "exit 3", "OCR worker 提前退出（EOF）"},
        {"a hang past the response limit", "sleep 30", "OCR worker 超时（>0.4s），已强杀重启"},
        {"an answer to another request", "echo '{\"id\":999,\"ok\":true,\"lines\":[],\"error\":null}'",
         "OCR worker 响应 id 不符"},
        {"garbage on the line", "echo 'garbage'", "解析 OCR worker 响应失败: "},
        {"a failure it reports", "echo '{\"id\":1,\"ok\":false}'", "worker 返回失败"},
    };
    for (const auto& c : cases) {
        Fake fake(script(kReadyEcho, c.first));
        auto pool = fake.start();
        ASSERT_TRUE(pool) << c.why;
        const int first_pid = pool->child_pids()[0];
        auto r = pool->recognise("/photo.jpg");
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error().message.rfind(c.error_start, 0), 0u) << c.why << ": " << r.error().message;
        // Garbage and reported failures keep the child; the others replace it.
        auto next = pool->recognise("/photo2.jpg");
        if (std::string(c.why) == "garbage on the line" || std::string(c.why) == "a failure it reports") {
            EXPECT_FALSE(next) << c.why;
            continue;
        }
        ASSERT_TRUE(next) << c.why << ": " << next.error().message;
        ASSERT_EQ(next->size(), 1u);
        EXPECT_NE(next->front().text, std::to_string(first_pid)) << c.why;
        EXPECT_FALSE(pool->all_ended());
    }
}

TEST(OcrWorkerPool, HandshakeFailuresGiveTheWorkerUp) {
    struct Case {
        const char* why;
        std::string body;
    };
    const Case cases[] = {
        {"not ready", "#!/bin/sh\necho '{\"ready\":false,\"error\":null}'\n"},
        {"exits before its ready line", "#!/bin/sh\nexit 1\n"},
        {"garbage three times", "#!/bin/sh\necho nonsense\nsleep 5\n"},
        {"silent three times", "#!/bin/sh\nsleep 30\n"},
    };
    for (const auto& c : cases) {
        Fake fake(c.body);
        fake.options.handshake_timeout = 150ms;
        auto pool = fake.start();
        ASSERT_TRUE(pool) << c.why;
        ASSERT_TRUE(eventually([&] { return pool->all_ended(); })) << c.why;
        auto r = pool->recognise("/photo.jpg");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "OCR worker 通道已关闭") << c.why;
    }
}

TEST(OcrWorkerPool, RequestsAlternateAndSkipEndedWorkers) {
    Fake fake("#!/bin/sh\necho '{\"ready\":true,\"error\":null}'\nwhile read -r l; do\n" + std::string(kAnswerEcho) + "done\n",
              2);
    fake.options.response_timeout = 10'000ms;  // a loaded machine's sh must not count as a hang here
    auto pool = fake.start();
    ASSERT_TRUE(pool);
    ASSERT_EQ(pool->size(), 2u);
    std::vector<std::string> who;
    for (int i = 0; i < 4; ++i) {
        auto r = pool->recognise("/p.jpg");
        ASSERT_TRUE(r) << r.error().message;
        who.push_back(r->front().text);
    }
    EXPECT_NE(who[0], who[1]);
    EXPECT_EQ(who[0], who[2]);
    EXPECT_EQ(who[1], who[3]);
    // Paths the child could not read as one JSON line never leave the parent.
    EXPECT_EQ(pool->recognise("/bad\xff.jpg").error().code, qm::ErrorCode::invalid_argument);
}

TEST(OcrWorkerPool, APhotoWaitsForTheFirstWorkerThatFrees) {
    // A request with "hold" in its path is answered only once the test opens that child's gate
    // (a file named after its pid); the others at once.
    Fake fake(std::string("#!/bin/sh\nd=\"$(dirname \"$0\")\"\necho '{\"ready\":true,\"error\":null}'\n") +
                  "while read -r l; do\n"
                  "case \"$l\" in *hold*) touch \"$d/got_$$\"; while [ ! -e \"$d/go_$$\" ]; do sleep 0.02; done;; esac\n" +
                  kAnswerEcho + "done\n",
              2);
    fake.options.response_timeout = 20'000ms;
    auto pool = fake.start();
    ASSERT_TRUE(pool);
    ASSERT_TRUE(eventually([&] { return pool->child_pids()[0] > 0 && pool->child_pids()[1] > 0; }));
    const std::string first = std::to_string(pool->child_pids()[0]), second = std::to_string(pool->child_pids()[1]);
    auto held = [&](const std::string& pid) { return std::filesystem::exists(fake.dir / ("got_" + pid)); };
    auto open_gate = [&](const std::string& pid) { std::ofstream(fake.dir / ("go_" + pid)) << ""; };
    auto answer_of = [](const std::optional<qm::Result<std::vector<qm::TextLine>>>& r) {
        return r && *r && !(*r)->empty() ? (*r)->front().text : std::string("none");
    };

    // Both children hold a photo; a third waits, and the child that frees first takes it, though
    // its turn was the other's.
    std::optional<qm::Result<std::vector<qm::TextLine>>> a, b, c;
    std::thread ta([&] { a = pool->recognise("/hold-a.jpg"); });
    ASSERT_TRUE(eventually([&] { return held(first); }));
    std::thread tb([&] { b = pool->recognise("/hold-b.jpg"); });
    ASSERT_TRUE(eventually([&] { return held(second); }));
    std::thread tc([&] { c = pool->recognise("/c.jpg"); });
    open_gate(second);
    tb.join();
    tc.join();
    EXPECT_EQ(answer_of(b), second);
    EXPECT_EQ(answer_of(c), second);
    // While one child is busy, photos sent one at a time all go to the free one.
    for (int i = 0; i < 2; ++i) {
        auto r = pool->recognise("/d.jpg");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->front().text, second);
    }
    open_gate(first);
    ta.join();
    EXPECT_EQ(answer_of(a), first);
}

TEST(OcrWorkerPool, AWaitLimitCountsFromTheSendAndAbandonsTheJob) {
    Fake fake(script(kReadyEcho, "sleep 2"));
    fake.options.response_timeout = 5000ms;
    auto pool = fake.start();
    ASSERT_TRUE(pool);
    auto r = pool->recognise("/slow.jpg", 100ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "OCR worker 等待超时（>100ms）");
    EXPECT_EQ(r.error().code, qm::ErrorCode::cancelled) << "the caller's limit ran out, the worker did not fail";
}

TEST(OcrWorkerPool, ConcurrencyTargetTable) {
    struct Case {
        std::uint64_t limit;
        bool active;
        std::uint64_t thumbs;
        std::size_t want;
    };
    const Case cases[] = {{6, false, 0, 4}, {6, true, 0, 3}, {3, true, 0, 2}, {8, false, 2, 2},
                          {1, false, 0, 1}, {10, false, 4, 1}, {0, true, 0, 1}, {10, false, 0, 4}};
    for (const auto& c : cases) {
        EXPECT_EQ(ocr_concurrency_target(c.limit, c.active, c.thumbs), c.want) << c.limit << " " << c.active;
    }
}

TEST(OcrWorkerPool, TheExitKillsTheChildrenAndEndsEveryOwnerThread) {
    // The first child takes its request and hangs far past any wait of the test; `exec` keeps
    // the pipe with the process that the kill reaches.
    Fake fake(script(kReadyEcho, "touch \"$(dirname \"$0\")/got\"; exec sleep 60"), 1);
    fake.options.response_timeout = 60'000ms;
    auto pool = fake.start();
    ASSERT_TRUE(pool);
    std::optional<qm::Result<std::vector<qm::TextLine>>> in_flight, queued;
    std::thread first([&] { in_flight = pool->recognise("/slow.jpg"); });
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(fake.dir / "got"); }));
    const int pid = pool->child_pids()[0];
    ASSERT_GT(pid, 0);
    std::thread second([&] { queued = pool->recognise("/next.jpg"); });
    ASSERT_TRUE(ocr_worker_threads_running());

    const auto t0 = std::chrono::steady_clock::now();
    stop_ocr_worker_pools();
    first.join();
    second.join();
    ASSERT_TRUE(eventually([] { return !ocr_worker_threads_running(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    ASSERT_TRUE(in_flight && queued);
    ASSERT_FALSE(*in_flight);
    EXPECT_EQ(in_flight->error().code, qm::ErrorCode::busy) << in_flight->error().message;
    ASSERT_FALSE(*queued);
    EXPECT_EQ(queued->error().code, qm::ErrorCode::busy) << queued->error().message;
    // Reaped, not left a zombie, and not replaced by another child.
    const int signalled = ::kill(pid, 0), err = errno;
    EXPECT_EQ(signalled, -1);
    EXPECT_EQ(err, ESRCH);
    EXPECT_EQ(pool->recognise("/later.jpg").error().message, "OCR worker 通道已关闭");
    // Nothing starts any more: neither a pool nor the process-wide one.
    EXPECT_FALSE(fake.start());
    set_ocr_pool_options(fake.options);
    start_ocr_worker_pool(fake.dir.path);
    EXPECT_FALSE(installed_ocr_worker_pool());
}
