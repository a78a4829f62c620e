#include "ocr/ocr_worker_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/governor/governor.hpp"
#include "core/log/logger.hpp"
#include "core/unicode_text.hpp"
#include "media/thumbnails/thumbnail_task.hpp"
#include "ocr/ocr_engine.hpp"
#include "ocr/ocr_worker.hpp"
#include "platform/child_process.hpp"
#include "records/json_writer.hpp"

namespace qm::ocr {
namespace {

constexpr const char* kLog = "ocr";
constexpr int kHandshakeStrikes = 3;
constexpr std::uint32_t kTimeoutsBeforeCooldown = 3;

using Clock = std::chrono::steady_clock;
using Lines = Result<std::vector<TextLine>>;

struct Reply {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Lines> value;
    std::optional<Clock::time_point> sent_at;
    bool abandoned = false;

    void set(Lines v) {
        {
            std::lock_guard lock(mu);
            if (value) return;
            value = std::move(v);
        }
        cv.notify_all();
    }
    void mark_sent() {
        {
            std::lock_guard lock(mu);
            sent_at = Clock::now();
        }
        cv.notify_all();
    }
    bool is_abandoned() {
        std::lock_guard lock(mu);
        return abandoned;
    }
};

struct Job {
    std::string path;
    std::shared_ptr<Reply> reply;
};

struct Child {
    platform::ChildProcess process;
    platform::UniqueFd in;
    std::unique_ptr<platform::LineReader> out;
};

std::string seconds(std::chrono::milliseconds d) { return fmt::format("{}", d.count() / 1000.0); }

}  // namespace

// The pool's one lock and its backlog. A photo goes to the first free worker from its turn on;
// while every worker has one in hand it waits here for whichever frees first, so no child idles
// while another has photos queued.
struct OcrWorkerPool::Hub {
    std::mutex mu;
    std::condition_variable cv;  // the owner threads wait here: for a job, a stop, the senders' end
    std::deque<Job> backlog;
    std::size_t live = 0;  // workers not ended
};

struct OcrWorkerPool::Worker {
    std::shared_ptr<Hub> hub;
    std::optional<Job> handed;  // given to this worker while it was free, not taken yet
    bool in_hand = false;       // a job taken and not answered yet
    bool recovering = false;    // its child failed a job: no photo is handed to it before the next handshake
    bool senders_gone = false;
    bool ended = false;
    bool stopping = false;                       // the exit: no more jobs, no more children
    platform::ChildProcess* child = nullptr;     // the owner's current child, for the stop to kill
    std::atomic<int> pid{0};

    explicit Worker(std::shared_ptr<Hub> h) : hub(std::move(h)) {
        std::lock_guard lock(hub->mu);
        ++hub->live;
    }

    bool free_locked() const { return !ended && !in_hand && !handed && !recovering; }

    std::optional<Job> pop() {
        std::unique_lock lock(hub->mu);
        hub->cv.wait(lock, [&] { return senders_gone || stopping || handed || !hub->backlog.empty(); });
        if (stopping) return std::nullopt;
        std::optional<Job> j;
        if (handed) {
            j.swap(handed);
        } else if (!hub->backlog.empty()) {
            j = std::move(hub->backlog.front());
            hub->backlog.pop_front();
        } else {
            return std::nullopt;
        }
        in_hand = true;
        return j;
    }
    // Before the job's reply is set, so a requester that sends the next photo right after its
    // answer finds this worker free again. `healthy` false: the child failed; it takes no handed
    // photo before its next handshake (the backlog it still serves).
    void release(bool healthy) {
        std::lock_guard lock(hub->mu);
        in_hand = false;
        if (!healthy) recovering = true;
    }
    void recovered() {
        std::lock_guard lock(hub->mu);
        recovering = false;
    }
    // Marks the worker ended under the lock: a photo handed to it goes back to the backlog for
    // the others, and the backlog fails once no worker is left to serve it.
    void retire_locked(std::deque<Job>& dropped) {
        if (!ended) {
            ended = true;
            --hub->live;
        }
        if (handed) {
            if (hub->live != 0) {
                hub->backlog.push_front(std::move(*handed));
            } else {
                dropped.push_back(std::move(*handed));
            }
            handed.reset();
        }
        if (hub->live == 0) {
            for (auto& j : hub->backlog) dropped.push_back(std::move(j));
            hub->backlog.clear();
        }
    }
    void end() {
        std::deque<Job> dropped;
        {
            std::lock_guard lock(hub->mu);
            retire_locked(dropped);
        }
        hub->cv.notify_all();
        for (auto& j : dropped) j.reply->set(fail_text(ErrorCode::busy, "OCR worker 响应通道被取消"));
        pid.store(0);
    }
    bool is_ended() {
        std::lock_guard lock(hub->mu);
        return ended;
    }
    // The owner thread shows its current child here before it talks to it and takes it back
    // before it reaps it, so the stop never signals a pid that may have been reused.
    void attach(platform::ChildProcess* c) {
        std::lock_guard lock(hub->mu);
        child = c;
        if (stopping && child) child->kill();
    }
    void detach() {
        std::lock_guard lock(hub->mu);
        child = nullptr;
    }
    bool is_stopping() {
        std::lock_guard lock(hub->mu);
        return stopping;
    }
    // Waits `d` unless the stop comes first; false when stopping.
    bool sleep_unless_stopping(std::chrono::milliseconds d) {
        std::unique_lock lock(hub->mu);
        return !hub->cv.wait_for(lock, d, [&] { return stopping; });
    }
    // Queued jobs fail at once; the child is killed, so a request in flight ends with its EOF
    // instead of its full recognition time.
    void stop() {
        std::deque<Job> dropped;
        {
            std::lock_guard lock(hub->mu);
            stopping = true;
            retire_locked(dropped);
            if (child) child->kill();
        }
        hub->cv.notify_all();
        for (auto& j : dropped) j.reply->set(fail_text(ErrorCode::busy, "OCR worker 响应通道被取消"));
    }
};

namespace {

Result<Child> spawn_child(const fs::path& model_dir, const OcrPoolOptions& options, bool respawn) {
    fs::path program = options.program;
    if (program.empty()) {
        auto exe = platform::current_exe_path();
        if (!exe) return std::unexpected(exe.error());
        program = *exe;
    }
    if (respawn) {
        log::info(kLog, "[OcrWorkerPool] respawning OCR worker subprocess (exe={})", program.string());
    } else {
        log::info(kLog, "[OcrWorkerPool] spawning OCR worker subprocess (exe={})", program.string());
    }
    platform::SpawnOptions spawn;
    spawn.program = program;
    spawn.args = options.args;
    spawn.args.push_back(model_dir.string());
    spawn.in = platform::StdStream::pipe;
    spawn.out = platform::StdStream::pipe;
    spawn.err = platform::StdStream::null;
    auto child = platform::ChildProcess::spawn(spawn);
    if (!child) {
        if (respawn) {
            log::warn(kLog, "[OcrWorkerPool] OCR worker respawn failed: {}", child.error().message);
        } else {
            log::warn(kLog, "[OcrWorkerPool] OCR worker subprocess spawn failed: {}", child.error().message);
        }
        return std::unexpected(child.error());
    }
    if (respawn) {
        log::info(kLog, "[OcrWorkerPool] OCR worker respawned (pid={})", child->pid());
    } else {
        log::info(kLog, "[OcrWorkerPool] OCR worker subprocess spawned (pid={})", child->pid());
    }
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    if (!in || !out) return fail("OCR worker pipes missing");
    Child c{std::move(*child), std::move(in), std::make_unique<platform::LineReader>(std::move(out), 64 * 1024)};
    return c;
}

// The body of one worker's owner thread.
class WorkerLoop {
public:
    WorkerLoop(std::shared_ptr<OcrWorkerPool::Worker> q, Child child, fs::path dir, OcrPoolOptions options)
        : q_(std::move(q)), child_(std::move(child)), dir_(std::move(dir)), options_(std::move(options)) {}

    void run() {
        q_->pid.store(child_->process.pid());
        q_->attach(&child_->process);
        while (handshake()) {
            if (!serve()) break;
        }
        q_->detach();
        child_.reset();
        q_->end();
    }

private:
    void answer(Job& job, Lines value, bool healthy) {
        q_->release(healthy);
        job.reply->set(std::move(value));
    }
    void kill_child() {
        if (child_) {
            q_->detach();
            child_->process.kill();
            (void)child_->process.wait();
        }
    }
    bool respawn() {
        kill_child();
        child_.reset();
        if (q_->is_stopping()) return false;
        auto c = spawn_child(dir_, options_, true);
        if (!c) return false;
        child_ = std::move(*c);
        q_->pid.store(child_->process.pid());
        q_->attach(&child_->process);
        return true;
    }
    // A failed start or an early exit: another child unless this is the third in a row.
    bool strike() {
        if (++handshake_failures_ >= kHandshakeStrikes) {
            log::error(kLog, "[OcrWorkerPool] 连续 3 次启动握手失败，放弃该 worker");
            return false;
        }
        return respawn();
    }

    // True once the child said it is ready; false: the worker is given up.
    bool handshake() {
        while (true) {
            std::string line;
            auto r = child_->out->read_line(line, Clock::now() + options_.handshake_timeout);
            if (r && *r == platform::LineReader::Status::eof) {
                log::warn(kLog, "[OcrWorkerPool] worker 启动阶段退出（EOF，可能在加载模型时 panic）");
                return false;
            }
            if (!r || *r == platform::LineReader::Status::timeout) {
                log::warn(kLog, "[OcrWorkerPool] worker 启动握手超时/失败（>{}s），强杀并重启", seconds(options_.handshake_timeout));
                if (!strike()) return false;
                continue;
            }
            auto ready = parse_worker_ready(core::trim_unicode_whitespace(line));
            if (!ready) {
                log::warn(kLog, "[OcrWorkerPool] worker ready 行解析失败: {}，杀掉重启", ready.error().message);
                if (!strike()) return false;
                continue;
            }
            if (!ready->ready) {
                log::warn(kLog, "[OcrWorkerPool] worker 降级不可用: {}，放弃该 worker", ready->error.value_or("模型缺失"));
                return false;
            }
            if (handshake_failures_ != 0) log::info(kLog, "[OcrWorkerPool] worker 重启后握手成功");
            handshake_failures_ = 0;
            q_->recovered();
            return true;
        }
    }

    // Serves jobs until the queue ends (false) or the child was replaced (true: handshake again).
    bool serve() {
        while (auto job = q_->pop()) {
            // Mended: a job whose requester stopped waiting before it was sent is not read at all.
            if (job->reply->is_abandoned()) {
                q_->release(true);
                continue;
            }
            const WorkerRequest request{++request_counter_, job->path};
            job->reply->mark_sent();
            if (auto w = platform::write_all(child_->in.get(), worker_request_line(request)); !w) {
                answer(*job, fail_text(ErrorCode::busy, "OCR worker stdin 写入失败"), false);
                if (!strike()) return false;
                return true;
            }
            std::string line;
            auto r = child_->out->read_line(line, Clock::now() + options_.response_timeout);
            if (r && *r == platform::LineReader::Status::eof) {
                answer(*job, fail_text(ErrorCode::busy, "OCR worker 提前退出（EOF）"), false);
                // Mended: the crash fails this job only; the worker comes back under the strike rule.
                if (!strike()) return false;
                return true;
            }
            if (!r || *r == platform::LineReader::Status::timeout || !json::is_valid_utf8(line)) {
                ++consecutive_timeouts_;
                log::warn(kLog, "[OcrWorkerPool] worker 读取超时/失败（>{}s），强杀并重启子进程（真杀卡死任务；连续第 {} 次）",
                          seconds(options_.response_timeout), consecutive_timeouts_);
                kill_child();
                if (consecutive_timeouts_ >= kTimeoutsBeforeCooldown) {
                    log::error(kLog, "[OcrWorkerPool] 连续 {} 次任务超时，疑似 worker 被系统负载饿死，冷却 {}s 后再重启",
                               consecutive_timeouts_, seconds(options_.cooldown));
                    if (!q_->sleep_unless_stopping(options_.cooldown)) {
                        answer(*job, fail_text(ErrorCode::busy, "OCR worker 响应通道被取消"), false);
                        return false;
                    }
                    consecutive_timeouts_ = 0;
                }
                answer(*job, fail(ErrorCode::busy, "OCR worker 超时（>{}s），已强杀重启", seconds(options_.response_timeout)),
                       false);
                return respawn();
            }
            consecutive_timeouts_ = 0;
            auto response = parse_worker_response(core::trim_unicode_whitespace(line));
            if (!response) {
                answer(*job, fail(ErrorCode::busy, "解析 OCR worker 响应失败: {}", response.error().message), true);
                continue;
            }
            if (response->id != request.id) {
                // Mended: an answer to another request means the lines are out of step from here
                // on; the child is replaced rather than trusted.
                answer(*job, fail(ErrorCode::busy, "OCR worker 响应 id 不符（预期 {}，实际 {}），已重启", request.id, response->id),
                       false);
                return respawn();
            }
            if (response->ok) {
                answer(*job, std::move(response->lines), true);
            } else {
                answer(*job, fail_text(response->error.value_or("worker 返回失败")), true);
            }
        }
        return false;
    }

    std::shared_ptr<OcrWorkerPool::Worker> q_;
    std::optional<Child> child_;
    fs::path dir_;
    OcrPoolOptions options_;
    std::uint64_t request_counter_ = 0;
    int handshake_failures_ = 0;
    std::uint32_t consecutive_timeouts_ = 0;
};

}  // namespace

std::uint64_t unix_time_millis() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

namespace {

// Every worker whose owner thread may still run, pools let go by the idle check included, so
// the exit reaches them all; and how many owner threads are running.
struct LiveWorkers {
    std::mutex mu;
    std::vector<std::weak_ptr<OcrWorkerPool::Worker>> workers;
    std::size_t threads = 0;
    bool stopped = false;
};
LiveWorkers& live_workers() {
    static auto* live = new LiveWorkers();  // never destroyed: owner threads may outlive main
    return *live;
}

}  // namespace

std::shared_ptr<OcrWorkerPool> OcrWorkerPool::start(const fs::path& model_dir, const OcrPoolOptions& options) {
    platform::ignore_sigpipe();
    std::shared_ptr<OcrWorkerPool> pool(new OcrWorkerPool());
    pool->hub_ = std::make_shared<Hub>();
    auto& live = live_workers();
    for (std::size_t i = 0; i < options.workers; ++i) {
        {
            std::lock_guard lock(live.mu);
            if (live.stopped) break;
        }
        auto child = spawn_child(model_dir, options, false);
        if (!child) continue;
        auto q = std::make_shared<Worker>(pool->hub_);
        {
            std::lock_guard lock(live.mu);
            std::erase_if(live.workers, [](const auto& w) { return w.expired(); });
            live.workers.push_back(q);
            ++live.threads;
            if (live.stopped) q->stop();  // the exit came while this child was spawned
        }
        std::thread([q, c = std::move(*child), model_dir, options]() mutable {
            WorkerLoop(q, std::move(c), model_dir, options).run();
            std::lock_guard lock(live_workers().mu);
            --live_workers().threads;
        }).detach();
        pool->workers_.push_back(std::move(q));
    }
    if (pool->workers_.empty()) return nullptr;
    pool->last_used_.store(unix_time_millis());
    return pool;
}

OcrWorkerPool::~OcrWorkerPool() {
    {
        std::lock_guard lock(hub_->mu);
        for (auto& w : workers_) w->senders_gone = true;
    }
    hub_->cv.notify_all();
}

bool OcrWorkerPool::all_ended() const {
    return std::all_of(workers_.begin(), workers_.end(), [](const auto& w) { return w->is_ended(); });
}
std::uint64_t OcrWorkerPool::last_used_ms() const { return last_used_.load(); }
std::size_t OcrWorkerPool::size() const { return workers_.size(); }
std::vector<int> OcrWorkerPool::child_pids() const {
    std::vector<int> out;
    for (const auto& w : workers_) out.push_back(w->pid.load());
    return out;
}

Result<std::vector<TextLine>> OcrWorkerPool::recognise(std::string_view path,
                                                       std::optional<std::chrono::milliseconds> limit) {
    // Mended: the child reads one JSON line a request; such paths never reach it.
    if (!json::is_valid_utf8(path)) return fail(ErrorCode::invalid_argument, "OCR 路径不是有效的 UTF-8");
    if (path.size() > kMaxRequestLine / 2) return fail(ErrorCode::invalid_argument, "OCR 路径过长");
    last_used_.store(unix_time_millis());
    const std::size_t n = workers_.size();
    const std::uint64_t turn = next_.fetch_add(1);
    auto reply = std::make_shared<Reply>();
    {
        std::lock_guard lock(hub_->mu);
        // Mended: ended workers are never handed a photo, so one given-up child does not fail
        // every other request while a live one is there.
        if (hub_->live == 0) return fail_text(ErrorCode::busy, "OCR worker 通道已关闭");
        Worker* to = nullptr;
        for (std::size_t k = 0; k < n && !to; ++k) {
            Worker* w = workers_[(turn + k) % n].get();
            if (w->free_locked()) to = w;
        }
        if (to) {
            to->handed = Job{std::string(path), reply};
        } else {
            hub_->backlog.push_back(Job{std::string(path), reply});
        }
    }
    hub_->cv.notify_all();
    std::unique_lock lock(reply->mu);
    while (!reply->value) {
        if (!limit || !reply->sent_at) {
            reply->cv.wait(lock);
            continue;
        }
        const auto until = *reply->sent_at + *limit;
        if (reply->cv.wait_until(lock, until) == std::cv_status::timeout && !reply->value && Clock::now() >= until) {
            reply->abandoned = true;
            return fail(ErrorCode::cancelled, "OCR worker 等待超时（>{}ms）", limit->count());
        }
    }
    return std::move(*reply->value);
}

namespace {

std::mutex& slot_mu() {
    static std::mutex m;
    return m;
}
std::shared_ptr<OcrWorkerPool>& slot() {
    static std::shared_ptr<OcrWorkerPool> p;
    return p;
}
OcrPoolOptions& options_slot() {
    static OcrPoolOptions o;
    return o;
}

}  // namespace

void set_ocr_pool_options(const OcrPoolOptions& options) {
    std::lock_guard lock(slot_mu());
    options_slot() = options;
}

std::shared_ptr<OcrWorkerPool> installed_ocr_worker_pool() {
    std::lock_guard lock(slot_mu());
    return slot();
}

void start_ocr_worker_pool(const fs::path& model_dir) {
    {
        auto& live = live_workers();
        std::lock_guard lock(live.mu);
        if (live.stopped) return;  // the application is exiting
    }
    OcrPoolOptions options;
    {
        std::lock_guard lock(slot_mu());
        // Mended: a pool whose workers have all been given up is rebuilt instead of failing every
        // request until the idle check.
        if (slot() && !slot()->all_ended()) return;
        options = options_slot();
    }
    auto pool = OcrWorkerPool::start(model_dir, options);
    std::lock_guard lock(slot_mu());
    if (slot() && !slot()->all_ended()) return;  // another caller installed one meanwhile
    if (!pool) {
        log::warn(kLog, "[OcrWorkerPool] 无法启动任何 OCR worker 子进程，进程隔离模式不可用（回退进程内）");
        slot().reset();
        return;
    }
    log::info(kLog, "[OcrWorkerPool] {} 个 OCR worker 子进程已就绪（每进程独立加载模型）", pool->size());
    slot() = std::move(pool);
}

bool shrink_ocr_worker_pool_when_idle() {
    std::uint64_t stamp = 0, idle_ms = 0;
    {
        std::lock_guard lock(slot_mu());
        if (!slot()) return false;
        stamp = slot()->last_used_ms();
        idle_ms = options_slot().idle_ms;
    }
    if (stamp == 0) return false;
    const std::uint64_t now = unix_time_millis();
    const std::uint64_t idle = now > stamp ? now - stamp : 0;
    if (idle < idle_ms) return false;
    std::shared_ptr<OcrWorkerPool> taken;
    {
        std::lock_guard lock(slot_mu());
        taken = std::move(slot());
        slot().reset();
    }
    if (!taken) return false;
    log::info(kLog, "[OcrWorkerPool] idle {} min, pool shrunk (workers exit; respawn on next use)", idle_ms / 60'000);
    return true;
}

void stop_ocr_worker_pools() {
    std::vector<std::shared_ptr<OcrWorkerPool::Worker>> workers;
    {
        auto& live = live_workers();
        std::lock_guard lock(live.mu);
        live.stopped = true;
        for (const auto& w : live.workers) {
            if (auto q = w.lock()) workers.push_back(std::move(q));
        }
    }
    for (auto& q : workers) q->stop();
    drop_ocr_worker_pool();
}

bool ocr_worker_threads_running() {
    auto& live = live_workers();
    std::lock_guard lock(live.mu);
    return live.threads != 0;
}

void drop_ocr_worker_pool() {
    std::shared_ptr<OcrWorkerPool> taken;
    std::lock_guard lock(slot_mu());
    taken = std::move(slot());
    slot().reset();
}

namespace {

class WorkerPoolOcr final : public TextRecogniser {
public:
    Result<void> prepare(const fs::path& model_dir) const override { return ensure_ocr_engine_ready(model_dir); }
    bool ready() const override { return ocr_ready().load(); }
    void start(const fs::path& model_dir) const override { start_ocr_worker_pool(model_dir); }
    Result<std::vector<TextLine>> recognise(std::string_view path,
                                            std::optional<std::chrono::milliseconds> limit) const override {
        auto pool = installed_ocr_worker_pool();
        if (!pool) return in_process_ocr().recognise(path, limit);
        return pool->recognise(path, limit);
    }
    bool unload_if_idle() const override { return shrink_ocr_worker_pool_when_idle(); }
};

}  // namespace

const TextRecogniser& worker_pool_ocr() {
    static const WorkerPoolOcr* recogniser = new WorkerPoolOcr;  // never freed, like the pool's state
    return *recogniser;
}

std::size_t ocr_concurrency_target(std::uint64_t max_concurrent, bool user_active, std::uint64_t thumbnail_work) {
    std::uint64_t n = max_concurrent;
    if (user_active) n = std::max<std::uint64_t>((n + 1) / 2, 1);
    n = std::clamp<std::uint64_t>(n, 1, 4);
    return static_cast<std::size_t>(thumbnail_work >= n ? 1 : std::max<std::uint64_t>(n - thumbnail_work, 1));
}

std::size_t ocr_concurrency_target() {
    return ocr_concurrency_target(core::governor().max_concurrent(), core::user_recently_active(),
                                  media::thumbnail_workers());
}

}  // namespace qm::ocr
