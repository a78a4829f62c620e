/*
 * Hands photos to text-recognition child processes and waits for the answers. A request becomes a
 * job placed, under the hub's mutex, either in a free worker's hand or in the shared backlog; the
 * owner threads are woken, and the caller then waits on that job's own reply. One pool at a time
 * is installed in a process-wide slot, from which callers take a shared reference, so a pool let
 * go by the idle check lives on until its last request returns. A separate registry counts owner
 * threads and carries the one-way exit flag. The registry's mutex and the slot's are never held
 * together.
 */
#include "ocr/ocr_worker_pool.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/governor/governor.hpp"
#include "core/log/logger.hpp"
#include "media/thumbnails/thumbnail_task.hpp"
#include "ocr/ocr_engine.hpp"
#include "ocr/ocr_pool_worker.hpp"
#include "ocr/ocr_worker.hpp"
#include "ocr/ocr_worker_owner.hpp"
#include "platform/child_process.hpp"
#include "records/json_writer.hpp"

namespace qm::ocr {
namespace {

constexpr const char* kLog = "ocr";
using Clock = std::chrono::steady_clock;

}  // namespace

std::uint64_t unix_time_millis() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // A system clock set before 1970 gives 0, which the idle check reads as "no stamp" and so
    // leaves the pool alone.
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
            // Checked before each spawn, with the lock released again while the child starts, so
            // the exit need not wait for a slow spawn.
            if (live.stopped) break;
        }
        auto child = spawn_worker_child(model_dir, options, false);
        // A failed spawn leaves a smaller pool; with two asked for and one started, the pool
        // simply has size 1.
        if (!child) continue;
        auto q = std::make_shared<Worker>(pool->hub_);
        {
            std::lock_guard lock(live.mu);
            std::erase_if(live.workers, [](const auto& w) { return w.expired(); });
            live.workers.push_back(q);
            // Counted before the thread exists, so the exit's probe cannot see zero while an owner
            // thread is about to start.
            ++live.threads;
            if (live.stopped) q->stop();  // the exit came while this child was spawned
        }
        // The detached thread may outlive the pool and the caller's arguments, so it shares the
        // worker and takes its own copies of the folder and options.
        std::thread([q, c = std::move(*child), model_dir, options]() mutable {
            run_worker_owner(q, std::move(c), model_dir, options);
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
        // Set under the hub's mutex, so an owner thread that checks the flag and then waits cannot
        // miss the notification that follows.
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
    auto reply = std::make_shared<PhotoReply>();
    {
        std::lock_guard lock(hub_->mu);
        // Mended: ended workers are never handed a photo, so one given-up child does not fail
        // every other request while a live one is there.
        if (hub_->live == 0) return fail_text(ErrorCode::busy, "OCR worker 通道已关闭");
        Worker* to = nullptr;
        for (std::size_t k = 0; k < n && !to; ++k) {
            // The search starts at this request's turn and wraps round: with two workers, turn 5
            // tries worker 1 first, then worker 0.
            Worker* w = workers_[(turn + k) % n].get();
            if (w->free_locked()) to = w;
        }
        if (to) {
            to->handed = PhotoJob{std::string(path), reply};
        } else {
            hub_->backlog.push_back(PhotoJob{std::string(path), reply});
        }
    }
    // The owner threads share one condition variable, so waking just one might miss the worker
    // that was handed the job.
    hub_->cv.notify_all();
    std::unique_lock lock(reply->mu);
    while (!reply->value) {
        // Until the job is sent there is no start for the limit, so the wait is untimed. Whoever
        // sets sent_at must notify this condition variable, or the limit would not begin to count
        // here.
        if (!limit || !reply->sent_at) {
            reply->cv.wait(lock);
            continue;
        }
        const auto until = *reply->sent_at + *limit;
        // A value that arrives just as the wait times out is still returned, and a timeout before
        // the deadline on this clock goes round again.
        if (reply->cv.wait_until(lock, until) == std::cv_status::timeout && !reply->value && Clock::now() >= until) {
            // Set under the reply's mutex. The job holds the reply too, so a late answer still has
            // somewhere to go after this caller has left.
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
    // Spawned without the slot's mutex, so other threads can look up the installed pool meanwhile.
    // Two callers may both get here, which is why the slot is checked again below.
    auto pool = OcrWorkerPool::start(model_dir, options);
    std::lock_guard lock(slot_mu());
    // The surplus pool is destroyed after the lock, since locals are released in reverse order;
    // its workers then see that their senders are gone.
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
    // A clock that was set back counts as no idle time, instead of wrapping to a huge unsigned
    // number.
    const std::uint64_t idle = now > stamp ? now - stamp : 0;
    if (idle < idle_ms) return false;
    // Declared outside the locked block, so that if this is the last reference the pool is
    // destroyed with the slot's mutex free.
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
        // Raised in the same locked section that gathers the workers. A pool being started either
        // has its worker in this list or finds the flag when it registers one, and stops that
        // worker itself.
        live.stopped = true;
        for (const auto& w : live.workers) {
            if (auto q = w.lock()) workers.push_back(std::move(q));
        }
    }
    // Called with the registry unlocked, because a finishing owner thread needs that mutex to
    // count itself out.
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
        // This copy keeps the pool alive for the whole wait, even if the slot is emptied
        // meanwhile.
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

// With a limit of 7 and an active user, (7 + 1) / 2 gives 4; one thumbnail in work leaves 3. A
// limit of 0 is raised to 1.
std::size_t ocr_concurrency_target(std::uint64_t max_concurrent, bool user_active, std::uint64_t thumbnail_work) {
    std::uint64_t n = max_concurrent;
    if (user_active) n = std::max<std::uint64_t>((n + 1) / 2, 1);
    n = std::clamp<std::uint64_t>(n, 1, 4);
    // The comparison comes first because the numbers are unsigned: 2 less 3 would wrap instead of
    // going negative.
    return static_cast<std::size_t>(thumbnail_work >= n ? 1 : std::max<std::uint64_t>(n - thumbnail_work, 1));
}

std::size_t ocr_concurrency_target() {
    return ocr_concurrency_target(core::governor().max_concurrent(), core::user_recently_active(),
                                  media::thumbnail_workers());
}

}  // namespace qm::ocr
