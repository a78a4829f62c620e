// The worker pool against the fake worker: the happy path, concurrency, and workers that
// crash, hang, print garbage or fail their start-up; cool-downs on an injected clock.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ml/worker/clip_worker_pool.hpp"
#include "platform/thread_priority.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qm::ml;

// Supplies the options for a pool that starts the fake worker and runs on a clock moved by hand.
// The command and the clock capture this fixture, so a pool must not outlive the test that made
// it.
class PoolTest : public ::testing::Test {
protected:
    // A pool whose worker is the fake in `mode`; `starts` counts the commands built.
    ClipWorkerPoolOptions options(std::string mode) {
        ClipWorkerPoolOptions o;
        // Runs each time the pool sets out to start a worker, so `starts` also shows when a
        // cool-down kept a call from getting that far. mode is captured by value because options()
        // has returned by then.
        o.command = [this, mode](const std::filesystem::path& dir) -> qm::Result<qm::platform::SpawnOptions> {
            ++starts;
            qm::platform::SpawnOptions s;
            s.program = QM_FAKE_CLIP_WORKER;
            // The mode arrives as argv[1], from which the fake picks its behaviour; it does not
            // read the folder that follows.
            s.args = {mode, dir.string()};
            // Requests and replies travel over these two pipes, so both have to be opened for the
            // pool.
            s.in = s.out = qm::platform::StdStream::pipe;
            s.err = qm::platform::StdStream::null;
            return s;
        };
        // A clock that moves only when the test advances it.
        o.clock = [this] { return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + skew.load(); };
        return o;
    }
    // The load and the store are two steps, so calls from two threads could lose one of them; the
    // tests advance the clock from their own thread only.
    void advance(std::chrono::milliseconds d) { skew = skew.load() + d; }

    // Three requests at once: `first` alone on the input, then `second`, then `third`, each
    // started once the one before it is on its way (with the slow-input fake, `first` is still
    // being written when the others come).
    struct Three {
        qm::Result<ClipVector> first, second, third;
    };
    template <class A, class B, class C>
    static Three three_at_once(A first, B second, C third, const std::function<void()>& meanwhile = {}) {
        // The calls start at about 0, 300 and 600 ms, and `meanwhile` runs on the caller's thread
        // at about 700 ms. The order rests on these sleeps alone, so `first` has to take clearly
        // longer than that. Each thread fills its own member, and r is read only after the joins,
        // so no lock is needed.
        Three r;
        std::thread a([&] { r.first = first(); });
        std::this_thread::sleep_for(300ms);
        std::thread b([&] { r.second = second(); });
        std::this_thread::sleep_for(300ms);
        std::thread c([&] { r.third = third(); });
        std::this_thread::sleep_for(100ms);
        if (meanwhile) meanwhile();
        a.join();
        b.join();
        c.join();
        return r;
    }

    // Atomic because the command may be built on another thread than the test's, as with
    // concurrent first uses.
    std::atomic<int> starts{0};
    // The clock is a fixed base of one hour plus this offset. Cool-downs follow it, while the
    // reply, write and handshake limits run out in real time without advance().
    std::atomic<std::chrono::steady_clock::duration> skew{std::chrono::steady_clock::duration::zero()};
};

TEST_F(PoolTest, ServesEveryKindThroughOneWorker) {
    ClipWorkerPool pool(options("serve"));
    EXPECT_EQ(pool.request(TextRequest{"a"}).error().message, "CLIP worker 未就绪") << "requests never start a worker";

    // The provider and the batch size come from the worker's ready line; the fake's engine reports
    // CPU and 4.
    auto ready = pool.ensure("/models");
    ASSERT_TRUE(ready) << ready.error().message;
    EXPECT_EQ(ready->ep, "CPU");
    EXPECT_EQ(ready->batch, 4u);
    const auto pid = pool.worker_pid();

    auto v = pool.embed_text("abc");
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->size(), 512u);
    // The fake puts the length of the text or the number of image bytes into the first value,
    // which ties a reply to its request: "abc" gives 3.
    EXPECT_EQ((*v)[0], 3.0f);

    auto texts = pool.request(TextsRequest{{"a", "bb", "ccc"}});
    ASSERT_TRUE(texts) << texts.error().message;
    ASSERT_EQ(texts->size(), 3u);
    EXPECT_EQ((*texts)[2][0], 3.0f) << "vectors in input order";

    const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
    auto img = pool.embed_image(bytes);
    ASSERT_TRUE(img);
    EXPECT_EQ((*img)[0], 5.0f);
    // The length has to be exactly kClipRgbBytes, or the fake refuses the image, as one of the
    // failure cases below shows.
    auto rgb = pool.embed_image_rgb(std::vector<std::uint8_t>(kClipRgbBytes, 9));
    ASSERT_TRUE(rgb) << rgb.error().message;
    // An empty list is a valid request and is answered with an empty list, not with an error.
    EXPECT_EQ(pool.request(ImagesRgbRequest{{}}).value().size(), 0u);

    struct Case {
        ReqKind body;
        std::string error;
    };
    // These failures belong to one request and come back as its reply. For {"x", "drop"} the fake
    // leaves out the second vector, so the count check sees 1 where 2 were asked for. The process
    // id is compared after the loop to show that none of them cost the worker.
    const Case failures[] = {
        {TextRequest{"fail"}, "AI 引擎未就绪"},
        {ImageRgbRequest{base64_encode(bytes)}, "图像数据格式异常（预期 150528 字节，实际 5）"},
        {TextsRequest{{"x", "drop"}}, "CLIP 推理结果数量异常（预期 2，实际 1）"},
        {TextRequest{"nan"}, "CLIP 推理结果含非有限值"},
        {TextRequest{"throw"}, "CLIP 推理异常: boom"},
    };
    for (const auto& f : failures) {
        auto r = pool.request(f.body);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, f.error);
    }
    EXPECT_TRUE(pool.embed_text("print")) << "a library's print never reaches the protocol stream";
    EXPECT_TRUE(pool.alive());
    EXPECT_EQ(pool.worker_pid(), pid) << "failed replies keep the worker";
    EXPECT_EQ(starts.load(), 1);
}

TEST_F(PoolTest, ManyRequestsInFlightGetTheirOwnReplies) {
    ClipWorkerPool pool(options("serve"));
    ASSERT_TRUE(pool.get_or_spawn("/m"));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Six threads send 15 requests each. The lengths run through 1 to 40, for example (1 * 15 + 2)
    // % 40 + 1 = 18 for t = 1 and i = 2, so a reply given to the wrong caller nearly always has
    // the wrong first value.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                // One image that takes the fake 2 s is under way while the texts are sent, so
                // replies must be matched to their requests and not to the order of sending. Its
                // five bytes give 5 as the first value.
                if (t == 0 && i == 0) {
                    auto r = pool.embed_image(std::vector<std::uint8_t>{'s', 'l', 'o', 'w', 0});
                    if (!r || (*r)[0] != 5.0f) ++wrong;
                    continue;
                }
                std::string text(static_cast<std::size_t>(1 + (t * 15 + i) % 40), 'x');
                auto r = pool.embed_text(text);
                if (!r || (*r)[0] != static_cast<float>(text.size())) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(PoolTest, ACrashFailsTheRequestAndCoolsDownBeforeARestart) {
    ClipWorkerPool pool(options("serve"));
    ASSERT_TRUE(pool.get_or_spawn("/m"));
    const auto first_pid = pool.worker_pid();

    // The fake kills itself on this text, so its output ends with the request still open. That is
    // recorded as a failure and starts the cool-down.
    auto r = pool.embed_text("crash");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "CLIP worker 提前退出（EOF，可能在推理中崩溃）");
    EXPECT_FALSE(pool.alive());

    // The cool-down lasts 60 s. At 59,999 ms the recorded error is still returned and no command
    // is built; the one millisecond added below reaches the limit and a new worker starts.
    advance(59'999ms);
    auto cooling = pool.get_or_spawn("/m");
    ASSERT_FALSE(cooling);
    EXPECT_EQ(cooling.error().message, "CLIP worker 提前退出（EOF，可能在推理中崩溃）");
    EXPECT_EQ(starts.load(), 1) << "nothing started while cooling down";

    advance(1ms);
    ASSERT_TRUE(pool.get_or_spawn("/m"));
    EXPECT_EQ(starts.load(), 2);
    EXPECT_NE(pool.worker_pid(), first_pid);
    EXPECT_TRUE(pool.embed_text("ok"));
    EXPECT_EQ(pool.last_error(), "") << "a successful start clears the failure";
}

TEST_F(PoolTest, AHangPastTheLimitKillsTheWorker) {
    auto o = options("serve");
    // Short, because this limit is waited out in real time; it also appears in the error text as
    // ">2s".
    o.reply_timeout = 2s;
    ClipWorkerPool pool(o);
    ASSERT_TRUE(pool.get_or_spawn("/m"));
    // The fake sleeps for an hour on this text, so the request can end in time only by killing the
    // worker.
    auto r = pool.embed_text("hang");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "CLIP worker 响应超时（>2s），已强杀重启");
    EXPECT_FALSE(pool.alive());
    // A timeout is recorded like a crash, so the cool-down has to pass before the next start.
    advance(60s);
    ASSERT_TRUE(pool.get_or_spawn("/m"));
    EXPECT_TRUE(pool.embed_text("fine"));
}

TEST_F(PoolTest, AWorkerThatStopsReadingFailsTheWriteInTime) {
    // This fake reports ready and then never reads, so the start succeeds and the pipe fills up
    // during the first large write.
    auto o = options("deaf");
    o.write_timeout = 1s;
    ClipWorkerPool pool(o);
    ASSERT_TRUE(pool.get_or_spawn("/m"));
    auto r = pool.embed_image(std::vector<std::uint8_t>(4 << 20, 1));  // far more than a pipe holds
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "CLIP worker 写入超时（>1s），已强杀");
    EXPECT_FALSE(pool.alive());
}

// A search's text query must not wait behind the scan's image lines: it goes in right after the
// line being written, before image lines queued earlier.
TEST_F(PoolTest, ATextQueuedBehindImageLinesIsWrittenBeforeThem) {
    ClipWorkerPool pool(options("slow-input"));
    ASSERT_TRUE(pool.get_or_spawn("/m"));
    // The 6 MiB grow to about 8 MiB in base64. At 64 KiB every 16 ms that is 128 steps, or about 2
    // s, so the calls made at 300 and 600 ms find the first line still being written.
    const std::vector<std::uint8_t> big(6 << 20, 7), queued(2 << 20, 8);  // the big one: about 2 s in
    auto r = three_at_once([&] { return pool.embed_image(big); }, [&] { return pool.embed_image(queued); },
                           [&] { return pool.embed_text("lines"); });
    ASSERT_TRUE(r.first) << r.first.error().message;
    ASSERT_TRUE(r.second) << r.second.error().message;
    ASSERT_TRUE(r.third) << r.third.error().message;
    EXPECT_EQ((*r.first)[0], static_cast<float>(big.size()));
    EXPECT_EQ((*r.second)[0], static_cast<float>(queued.size()));
    EXPECT_EQ((*r.third)[0], 2.0f) << "the text is the second line on the input, not the third";
}

// Part of a line may be in the pipe, so the input is done for: the lines queued behind it fail
// with it, at once, and the worker goes.
TEST_F(PoolTest, AWriteTimeoutFailsTheLinesQueuedBehindItAndKillsTheWorker) {
    auto o = options("deaf");
    o.write_timeout = 1s;
    ClipWorkerPool pool(o);
    ASSERT_TRUE(pool.get_or_spawn("/m"));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = three_at_once([&] { return pool.embed_image(std::vector<std::uint8_t>(4 << 20, 1)); },
                           [&] { return pool.embed_image(std::vector<std::uint8_t>(16, 2)); },
                           [&] { return pool.embed_text("queued"); });
    // The first write gives up after 1 s. If the next line then waited out a limit of its own, the
    // whole would take at least 2 s, so 1.9 s tells the two apart.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1900ms) << "the queued lines wait out no timeouts of their own";
    ASSERT_FALSE(r.first);
    EXPECT_EQ(r.first.error().message, "CLIP worker 写入超时（>1s），已强杀");
    // These lines were never begun, so they report an unusable input and not a timeout.
    // last_error() below keeps the timeout, which is the cause.
    for (const auto* q : {&r.second, &r.third}) {
        ASSERT_FALSE(*q);
        EXPECT_EQ(q->error().message, "CLIP worker stdin 不可用");
    }
    EXPECT_FALSE(pool.alive());
    EXPECT_EQ(pool.last_error(), "CLIP worker 写入超时（>1s），已强杀");
    EXPECT_FALSE(pool.get_or_spawn("/m")) << "the failure cools down like any other";
}

TEST_F(PoolTest, AWorkerThatDiesWithLinesQueuedFailsThemAtOnce) {
    auto o = options("slow-input");
    // Far above the 5 s allowed below, so a request that sat out this limit would fail the time
    // check.
    o.reply_timeout = 30s;
    ClipWorkerPool pool(o);
    ASSERT_TRUE(pool.get_or_spawn("/m"));
    const auto pid = pool.worker_pid();
    const auto t0 = std::chrono::steady_clock::now();
    // The kill comes at about 700 ms, when the first line is partly written and the other two are
    // waiting behind it. The three requests can therefore learn of the death in different ways.
    auto r = three_at_once([&] { return pool.embed_image(std::vector<std::uint8_t>(6 << 20, 1)); },
                           [&] { return pool.embed_image(std::vector<std::uint8_t>(16, 2)); },
                           [&] { return pool.embed_text("queued"); }, [&] { ::kill(*pid, SIGKILL); });
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "no request waits for its reply timeout";
    // Whichever comes first, the write's broken pipe or the end of the worker's output, names it.
    const std::vector<std::string> texts = {"CLIP worker 提前退出（EOF，可能在推理中崩溃）",
                                            "CLIP worker stdin 写入失败: Broken pipe", "CLIP worker stdin 不可用"};
    for (const auto* q : {&r.first, &r.second, &r.third}) {
        ASSERT_FALSE(*q);
        EXPECT_NE(std::find(texts.begin(), texts.end(), q->error().message), texts.end()) << q->error().message;
    }
    EXPECT_FALSE(pool.alive());
}

TEST_F(PoolTest, IdleShutdownKeepsAWorkerWithLinesQueued) {
    ClipWorkerPool pool(options("slow-input"));
    ASSERT_TRUE(pool.get_or_spawn("/m"));
    const auto pid = pool.worker_pid();
    // Starts as true, so the check below also fails if the callback never ran.
    bool stopped = true;
    // shutdown_idle() is called while the first line is still being written. All three requests
    // must then be answered by the same process, as the unchanged id shows.
    auto r = three_at_once([&] { return pool.embed_image(std::vector<std::uint8_t>(6 << 20, 1)); },
                           [&] { return pool.embed_image(std::vector<std::uint8_t>(16, 2)); },
                           [&] { return pool.embed_text("queued"); }, [&] { stopped = pool.shutdown_idle(); });
    EXPECT_FALSE(stopped) << "lines waiting for the input are uses of the worker";
    for (const auto* q : {&r.first, &r.second, &r.third}) EXPECT_TRUE(*q) << q->error().message;
    EXPECT_TRUE(pool.alive());
    EXPECT_EQ(pool.worker_pid(), pid);
    EXPECT_EQ(pool.last_error(), "");
}

// The nice values of this process's threads named `name`.
std::vector<int> nice_of_threads(const std::string& name) {
    std::vector<int> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        // The kernel ends the name with a newline, which getline drops, so the names can be
        // compared directly.
        std::getline(std::ifstream(task.path() / "comm"), comm);
        // The folder's name is the thread id. Linux keeps a nice value for each thread, so
        // getpriority accepts that id in place of a process id.
        if (comm == name) out.push_back(::getpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(task.path().filename()))));
    }
    return out;
}

// The scan's background thread is often the first to need the worker: the worker (whose text
// thread a search waits on) and the input's writer must not take that thread's priority.
TEST_F(PoolTest, AWorkerStartedFromABackgroundThreadServesAtNormalPriority) {
    ClipWorkerPool pool(options("serve"));
    const int own = ::getpriority(PRIO_PROCESS, 0);
    // Starts as a failure: if the assertion in the thread fails, it leaves only the lambda,
    // get_or_spawn never runs, and the check after the join has to notice.
    qm::Result<void> started = qm::fail("not run");
    // The priority is lowered on a thread of its own, because an ordinary user may not be able to
    // raise it again and the test's thread would stay slow for the tests that follow.
    std::thread background([&] {
        ASSERT_TRUE(qm::platform::lower_current_thread_priority());
        started = pool.get_or_spawn("/m");
    });
    background.join();
    ASSERT_TRUE(started) << started.error().message;
    // The fake answers this text with the nice value of the thread that served it, read inside the
    // worker process.
    auto text = pool.embed_text("nice");
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ((*text)[0], static_cast<float>(own)) << "the worker's text thread";
    // Linux keeps at most 15 characters of a thread's name; this one has 14, so it is compared in
    // full.
    const auto writers = nice_of_threads("clip-worker-wr");
    EXPECT_FALSE(writers.empty());
    for (int n : writers) EXPECT_EQ(n, own) << "the input's writer";
}

TEST_F(PoolTest, GarbageOnTheOutputKillsTheWorkerAndFailsTheRequestAtOnce) {
    ClipWorkerPool pool(options("garbage-reply"));
    ASSERT_TRUE(pool.get_or_spawn("/m"));
    // The answer is a line that is no valid reply and so cannot be matched to a request. The pool
    // gives up the worker, and the open request gets the same text as after a crash.
    auto r = pool.embed_text("a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "CLIP worker 提前退出（EOF，可能在推理中崩溃）");
    EXPECT_FALSE(pool.alive());
}

TEST_F(PoolTest, StartFailuresAreRecordedWithTheirTexts) {
    struct Case {
        const char* mode;
        std::string error;
        // Set where the text goes on with details of the parse error, which the test leaves open.
        bool prefix_only;
    };
    // "ready-bare-false" sends no error text of its own, so the pool's default reason stands in
    // its place, while "not-ready" passes on the text from the fake's start(). The "exit" text
    // differs from that of a crash during a request.
    const Case cases[] = {
        {"not-ready", "CLIP worker 降级不可用: AI 模型文件缺失: text_encoder.onnx", false},
        {"ready-bare-false", "CLIP worker 降级不可用: 模型缺失", false},
        {"exit", "CLIP worker 启动阶段退出（EOF，可能在加载模型时崩溃）", false},
        {"garbage-ready", "CLIP worker 握手行解析失败: ", true},
        {"silent", "CLIP worker 启动握手超时（>1s），已强杀（下次调用重建）", false},
    };
    for (const auto& c : cases) {
        // Each case has its own pool but shares the fixture's counter, so it is reset to count
        // this case alone.
        starts = 0;
        auto o = options(c.mode);
        // Only the silent worker should run into the limit; a slow start-up must not.
        o.handshake_timeout = std::string(c.mode) == "silent" ? std::chrono::milliseconds(1s) : 240s;
        ClipWorkerPool pool(o);
        auto r = pool.get_or_spawn("/m");
        ASSERT_FALSE(r) << c.mode;
        if (c.prefix_only) {
            EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << c.mode << ": " << r.error().message;
        } else {
            EXPECT_EQ(r.error().message, c.error) << c.mode;
        }
        // The clock has not moved since the failure, so this call falls into the cool-down.
        auto again = pool.get_or_spawn("/m");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message, r.error().message) << "the cool-down answers with the recorded text";
        EXPECT_EQ(starts.load(), 1) << c.mode;
    }

    auto o = options("serve");
    // Replaces the fixture's command with one whose program does not exist, so the failure comes
    // from starting the process and not from the worker.
    o.command = [](const std::filesystem::path&) -> qm::Result<qm::platform::SpawnOptions> {
        qm::platform::SpawnOptions s;
        s.program = "/nonexistent/quillmere";
        s.in = s.out = qm::platform::StdStream::pipe;
        return s;
    };
    ClipWorkerPool missing(o);
    EXPECT_EQ(missing.get_or_spawn("/m").error().message, "CLIP worker spawn 失败: No such file or directory");
}

TEST_F(PoolTest, AnUnknownExecutableIsNotAWorkerFailure) {
    auto o = options("serve");
    int calls = 0;
    // Fails before there is anything to start. If this were recorded as a worker failure, the
    // second call would be answered from the cool-down and calls would stay at 1.
    o.command = [&](const std::filesystem::path&) -> qm::Result<qm::platform::SpawnOptions> {
        ++calls;
        return qm::fail("获取当前 exe 路径失败: No such file or directory");
    };
    ClipWorkerPool pool(o);
    EXPECT_FALSE(pool.get_or_spawn("/m"));
    EXPECT_FALSE(pool.get_or_spawn("/m"));
    EXPECT_EQ(calls, 2) << "no cool-down was recorded";
}

TEST_F(PoolTest, AWorkerThatDiesWhileIdleIsReplacedAtOnce) {
    ClipWorkerPool pool(options("serve"));
    ASSERT_TRUE(pool.get_or_spawn("/m"));
    auto pid = pool.worker_pid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    // The pool notices the death a little after the kill, so this polls for up to 600 * 50 ms = 30
    // s and goes on as soon as alive() turns false.
    for (int i = 0; i < 600 && pool.alive(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(pool.alive());
    // Unlike a crash during a request, this death failed nobody's call; the clock has not moved,
    // and the start still goes through.
    ASSERT_TRUE(pool.get_or_spawn("/m")) << "no failure was recorded, so no cool-down";
    EXPECT_EQ(starts.load(), 2);
    EXPECT_TRUE(pool.embed_text("again"));
}

TEST_F(PoolTest, IdleShutdownKeepsTheReportedValues) {
    ClipWorkerPool pool(options("serve"));
    EXPECT_FALSE(pool.shutdown_idle()) << "no worker";
    ASSERT_TRUE(pool.get_or_spawn("/m"));
    // A deliberate stop is no failure either, so the next get_or_spawn needs no advance() and
    // raises starts to 2.
    EXPECT_TRUE(pool.shutdown_idle());
    EXPECT_FALSE(pool.alive());
    EXPECT_EQ(pool.request(TextRequest{"a"}).error().message, "CLIP worker 未就绪");
    // The values of the last ready line are kept after the worker has gone, so callers can still
    // read them between two workers.
    EXPECT_EQ(pool.worker_ep(), "CPU");
    EXPECT_EQ(pool.worker_batch(), 4u);
    ASSERT_TRUE(pool.get_or_spawn("/m")) << "replaced at once";
    EXPECT_EQ(starts.load(), 2);
}

// An idle shutdown that lands while a request is on the worker (one that came in just after the
// idle test) must not kill it: the request would fail as a crash and every use would then wait
// out the cool-down. Nor one whose caller's idle test no longer holds under the slot lock.
TEST_F(PoolTest, IdleShutdownLeavesAWorkerThatIsAnsweringARequest) {
    ClipWorkerPool pool(options("serve"));
    ASSERT_TRUE(pool.get_or_spawn("/m"));
    const auto pid = pool.worker_pid();
    const std::vector<std::uint8_t> slow{'s', 'l', 'o', 'w'};  // the fake takes 2 s over it
    qm::Result<ClipVector> reply;
    std::thread in_flight([&] { reply = pool.embed_image(slow); });
    std::this_thread::sleep_for(500ms);  // the request is on the worker by now
    EXPECT_FALSE(pool.shutdown_idle()) << "a worker answering a request is not idle";
    in_flight.join();
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ((*reply)[0], 4.0f);
    EXPECT_TRUE(pool.alive());
    EXPECT_EQ(pool.worker_pid(), pid);
    EXPECT_EQ(pool.last_error(), "");
    // The worker is idle by now, so only the callback can keep it: its false cancels the stop.
    EXPECT_FALSE(pool.shutdown_idle([] { return false; })) << "a use came in after the caller's idle test";
    EXPECT_TRUE(pool.alive());
    EXPECT_TRUE(pool.shutdown_idle()) << "once it has answered, it may go";
    EXPECT_FALSE(pool.alive());
}

TEST_F(PoolTest, ConcurrentFirstUsesStartOneWorker) {
    ClipWorkerPool pool(options("serve"));
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    // All four threads find no worker and race to start one. The others have to wait for that
    // start and share its result, or starts would exceed 1.
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            if (pool.get_or_spawn("/m")) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 4);
    EXPECT_EQ(starts.load(), 1);
}

}  // namespace
