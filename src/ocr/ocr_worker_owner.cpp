/*
 * Keeps one worker child running and feeds it photos from the pool. WorkerLoop alternates between
 * handshake(), which waits for a child's ready line, and serve(), which pops a job, writes its
 * request and waits for the answer. When serve() has replaced the child it returns true and the
 * handshake runs again; false from either one ends the worker. Jobs are answered through answer(),
 * which frees the worker before the requester wakes, and child replacements go through respawn().
 */
#include "ocr/ocr_worker_owner.hpp"

#include <optional>
#include <string>

#include "core/log/logger.hpp"
#include "core/unicode_text.hpp"
#include "ocr/ocr_pool_worker.hpp"
#include "ocr/ocr_worker.hpp"
#include "records/json_writer.hpp"

namespace qm::ocr {
namespace {

constexpr const char* kLog = "ocr";
constexpr int kHandshakeStrikes = 3;
constexpr std::uint32_t kTimeoutsBeforeCooldown = 3;

using Clock = std::chrono::steady_clock;
using Lines = Result<std::vector<TextLine>>;

// Dividing by 1000.0 keeps fractions, so 1500 ms is shown as 1.5.
std::string seconds(std::chrono::milliseconds d) { return fmt::format("{}", d.count() / 1000.0); }

}  // namespace

Result<WorkerChild> spawn_worker_child(const fs::path& model_dir, const OcrPoolOptions& options, bool respawn) {
    fs::path program = options.program;
    // With no program set, the running executable is started again as the worker.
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
    // The model folder goes last, after the configured arguments, since it is the value of the
    // worker option.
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
    WorkerChild c{std::move(*child), std::move(in), std::make_unique<platform::LineReader>(std::move(out), 64 * 1024)};
    return c;
}

namespace {

// The body of one worker's owner thread.
class WorkerLoop {
public:
    WorkerLoop(std::shared_ptr<OcrWorkerPool::Worker> q, WorkerChild child, fs::path dir, OcrPoolOptions options)
        : q_(std::move(q)), child_(std::move(child)), dir_(std::move(dir)), options_(std::move(options)) {}

    void run() {
        q_->pid.store(child_->process.pid());
        // The hub holds a raw pointer into child_, so attaching waits until the child has reached
        // its final place, and detach() must come before child_ is reset or replaced.
        q_->attach(&child_->process);
        while (handshake()) {
            if (!serve()) break;
        }
        q_->detach();
        child_.reset();
        q_->end();
    }

private:
    // With `healthy` false the worker is marked as recovering, and it counts as free again only
    // after the next good handshake calls recovered().
    void answer(PhotoJob& job, Lines value, bool healthy) {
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
        // No new child is started after a stop. A stop that arrives later, during the spawn, is
        // caught by attach(), which kills the new child.
        if (q_->is_stopping()) return false;
        auto c = spawn_worker_child(dir_, options_, true);
        if (!c) return false;
        child_ = std::move(*c);
        q_->pid.store(child_->process.pid());
        q_->attach(&child_->process);
        return true;
    }
    // A failed start or an early exit: another child unless this is the third in a row.
    bool strike() {
        // The first two failures bring a new child and the third gives up. A good handshake resets
        // the count, so just failures without a good start between them add up.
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
            // The deadline is computed afresh on each pass, so a replacement child gets the full
            // handshake time.
            auto r = child_->out->read_line(line, Clock::now() + options_.handshake_timeout);
            // An exit before the ready line gives the worker up at once, with no strike and no
            // respawn.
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
            // The child itself reported that it cannot serve, so no replacement is tried.
            if (!ready->ready) {
                log::warn(kLog, "[OcrWorkerPool] worker 降级不可用: {}，放弃该 worker", ready->error.value_or("模型缺失"));
                return false;
            }
            if (handshake_failures_ != 0) log::info(kLog, "[OcrWorkerPool] worker 重启后握手成功");
            handshake_failures_ = 0;
            // Without this the worker would stay marked as recovering after a failed job, and no
            // photo would be handed to it directly.
            q_->recovered();
            return true;
        }
    }

    // Serves jobs until the queue ends (false) or the child was replaced (true: handshake again).
    bool serve() {
        while (auto job = q_->pop()) {
            // Mended: a job whose requester stopped waiting before it was sent is not read at all.
            if (job->reply->is_abandoned()) {
                // Nobody waits for this reply, so none is set, but the job must still be released
                // or the worker would stay in hand.
                q_->release(true);
                continue;
            }
            // Ids start at 1 and keep counting across replacement children, so a number is not
            // reused within this loop.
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
                // The job is answered before the respawn, so its requester does not wait for a new
                // child to start.
                answer(*job, fail_text(ErrorCode::busy, "OCR worker 提前退出（EOF）"), false);
                // Mended: the crash fails this job only; the worker comes back under the strike rule.
                if (!strike()) return false;
                return true;
            }
            // Bytes that are not UTF-8 are treated like a timeout: they raise the same count and
            // cost the child its life.
            if (!r || *r == platform::LineReader::Status::timeout || !json::is_valid_utf8(line)) {
                ++consecutive_timeouts_;
                log::warn(kLog, "[OcrWorkerPool] worker 读取超时/失败（>{}s），强杀并重启子进程（真杀卡死任务；连续第 {} 次）",
                          seconds(options_.response_timeout), consecutive_timeouts_);
                // The stuck child is killed before the cool-down, so it does not go on using the
                // machine while this thread sleeps.
                kill_child();
                if (consecutive_timeouts_ >= kTimeoutsBeforeCooldown) {
                    log::error(kLog, "[OcrWorkerPool] 连续 {} 次任务超时，疑似 worker 被系统负载饿死，冷却 {}s 后再重启",
                               consecutive_timeouts_, seconds(options_.cooldown));
                    // The job stays in hand during the cool-down, which keeps new photos from
                    // being handed to this worker. A stop ends the sleep early, and the job is
                    // then answered as cancelled.
                    if (!q_->sleep_unless_stopping(options_.cooldown)) {
                        answer(*job, fail_text(ErrorCode::busy, "OCR worker 响应通道被取消"), false);
                        return false;
                    }
                    // Timeouts one and two respawn at once and the third cools down first; the
                    // count then restarts, so it takes three more in a row to cool down again.
                    consecutive_timeouts_ = 0;
                }
                answer(*job, fail(ErrorCode::busy, "OCR worker 超时（>{}s），已强杀重启", seconds(options_.response_timeout)),
                       false);
                // Timeouts have their own count, so this respawn adds no strike.
                return respawn();
            }
            consecutive_timeouts_ = 0;
            auto response = parse_worker_response(core::trim_unicode_whitespace(line));
            if (!response) {
                // The child did send one line for one request, so the two sides are still in step
                // and it is kept.
                answer(*job, fail(ErrorCode::busy, "解析 OCR worker 响应失败: {}", response.error().message), true);
                continue;
            }
            // A child that could not parse request 8 answers with its last good id, such as 7, and
            // so ends up here too.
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
                // A failure reported by the child concerns this photo alone, so the worker stays
                // healthy and keeps its child.
                answer(*job, fail_text(response->error.value_or("worker 返回失败")), true);
            }
        }
        // pop() gave no job: the stop came, or the senders are gone and nothing is left to serve.
        return false;
    }

    std::shared_ptr<OcrWorkerPool::Worker> q_;
    std::optional<WorkerChild> child_;
    fs::path dir_;
    OcrPoolOptions options_;
    std::uint64_t request_counter_ = 0;
    int handshake_failures_ = 0;
    std::uint32_t consecutive_timeouts_ = 0;
};

}  // namespace

// The arguments are taken by value, so the thread has its own options and child, and its share of
// the worker keeps that alive until run() returns.
void run_worker_owner(std::shared_ptr<OcrWorkerPool::Worker> worker, WorkerChild child, fs::path model_dir,
                      OcrPoolOptions options) {
    WorkerLoop(std::move(worker), std::move(child), std::move(model_dir), std::move(options)).run();
}

}  // namespace qm::ocr
