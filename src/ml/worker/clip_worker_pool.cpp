/*
 * Runs one child process at a time and turns texts and images into vectors through it. A start
 * goes through get_or_spawn to spawn on the launcher's thread, which puts the new Worker into
 * worker_ once its handshake has succeeded. A request then registers a reply slot, hands its line
 * to the input writer and sleeps until the reader thread fills or closes the slot. spawn_mu_
 * serialises starts, slot_mu_ guards worker_, and state_mu_ guards the failure record and the
 * provider name; where they nest, they are taken in that order.
 */
#include "ml/worker/clip_worker_pool.hpp"

#include <cmath>
#include <thread>

#include "core/log/logger.hpp"
#include "ml/runtime/clip_worker_client.hpp"
#include "ml/worker/clip_worker_input.hpp"
#include "ml/worker/clip_worker_launcher.hpp"
#include "ml/worker/clip_worker_link.hpp"
#include "records/json_writer.hpp"

namespace qm::ml {
namespace {

constexpr std::string_view kLog = "quillmere_lib::ml::clip_worker_pool";
constexpr std::size_t kPipeBytes = 1 << 20;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Rounds towards zero, for messages: 1500 ms is shown as 1.
long long whole_seconds(std::chrono::milliseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

Result<platform::SpawnOptions> default_clip_worker_command(const fs::path& model_dir) {
    auto exe = platform::current_exe_path();
    if (!exe) return fail("获取当前 exe 路径失败: {}", exe.error().message);
    platform::SpawnOptions o;
    o.program = "/proc/self/exe";  // the running image, even if the file was replaced since
    o.args = {"--clip-worker", model_dir.string()};
    o.in = platform::StdStream::pipe;
    o.out = platform::StdStream::pipe;
    o.err = platform::StdStream::null;
    return o;
}

ClipWorkerPool::ClipWorkerPool(ClipWorkerPoolOptions options)
    : options_(std::move(options)), launcher_(std::make_unique<Launcher>()) {
    if (!options_.command) options_.command = default_clip_worker_command;
}

// The worker is moved out under the lock but destroyed after it is released, since its destructor
// waits for the child and joins the reader.
ClipWorkerPool::~ClipWorkerPool() {
    std::shared_ptr<Worker> w;
    {
        std::lock_guard lock(slot_mu_);
        w = std::move(worker_);
    }
}

// Serves the cool-down alone. Handshake and reply deadlines use the real clock, so a fake one does
// not move them.
Clock::time_point ClipWorkerPool::now() const { return options_.clock ? options_.clock() : Clock::now(); }

// The returned copy keeps the Worker and its threads in existence after the lock is gone, even if
// another thread replaces or stops it meanwhile.
std::shared_ptr<ClipWorkerPool::Worker> ClipWorkerPool::current() {
    std::lock_guard lock(slot_mu_);
    return worker_;
}

// Two tests, because the flag drops when someone kills the worker, while running() also covers a
// child that exited by itself before the reader has reacted.
bool ClipWorkerPool::alive() {
    auto w = current();
    return w && w->core->alive.load() && w->core->child.running();
}

std::optional<pid_t> ClipWorkerPool::worker_pid() {
    auto w = current();
    if (!w) return std::nullopt;
    return w->core->child.pid();
}

void ClipWorkerPool::record_failure(std::string text) {
    std::lock_guard lock(state_mu_);
    last_failure_at_ = now();
    last_failure_text_ = std::move(text);
}

// The worker is shared, so the kill also ends the other requests in flight on it. It stays in
// worker_ as a dead entry: alive() then answers false, and the next successful spawn swaps it out.
void ClipWorkerPool::fail_worker(Worker& worker, std::string text) {
    worker.core->kill();
    log::error(kLog, "[ClipWorkerPool] {}", text);
    record_failure(std::move(text));
}

std::string ClipWorkerPool::last_error() {
    std::lock_guard lock(state_mu_);
    return last_failure_text_;
}

std::string ClipWorkerPool::worker_ep() {
    std::lock_guard lock(state_mu_);
    return worker_ep_;
}

std::uint64_t ClipWorkerPool::worker_batch() { return worker_batch_.load(); }

// The first test lets callers pass without a lock while a worker lives. The second is needed
// because a caller that waited on spawn_mu_ may find that the previous holder has just started
// one; without it a second child would replace a good one.
Result<void> ClipWorkerPool::get_or_spawn(const fs::path& model_dir) {
    if (alive()) return {};
    std::lock_guard spawn_lock(spawn_mu_);
    if (alive()) return {};
    {
        std::lock_guard lock(state_mu_);
        // With a cool-down of 60 s, a call 59 s after the failure gets the stored text back, and
        // one at exactly 60 s may start a worker again.
        if (last_failure_at_ && now() - *last_failure_at_ < options_.cool_down) {
            return fail_text(last_failure_text_.empty() ? "CLIP worker 重建冷却中，请稍后重试" : last_failure_text_);
        }
    }
    // spawn_mu_ stays held for the whole start, handshake included, so concurrent callers wait for
    // this attempt's outcome.
    return launcher_->call([&] { return spawn(model_dir); });
}

Result<ClipWorkerStartup> ClipWorkerPool::ensure(const fs::path& model_dir) {
    if (auto r = get_or_spawn(model_dir); !r) return std::unexpected(r.error());
    return ClipWorkerStartup{worker_ep(), worker_batch()};
}

namespace {
// The program as the log names it: the running executable, not its /proc/self/exe link.
std::string shown_program(const fs::path& program) {
    if (program == "/proc/self/exe") {
        if (auto exe = platform::current_exe_path()) return exe->string();
    }
    return program.string();
}
}  // namespace

// Starts a child, waits for its ready line and only then publishes it. Failures after the command
// is built go through failed(), which starts the cool-down and leaves worker_ as it was.
Result<void> ClipWorkerPool::spawn(const fs::path& model_dir) {
    auto command = options_.command(model_dir);
    if (!command) return std::unexpected(command.error());  // not a worker failure: no cool-down
    // Read once, so that the environment given to the child and the later decision about its
    // provider name agree even if an idle shutdown sets the flag in between.
    const bool text_first = text_first_.load();
    if (text_first) command->env.emplace_back(kClipTextFirstEnv, "1");
    log::info(kLog, "[ClipWorkerPool] spawning CLIP worker subprocess (exe={})", shown_program(command->program));

    // Records and returns the same text: this caller and those refused during the cool-down see
    // one message.
    auto failed = [&](std::string text) -> Result<void> {
        record_failure(text);
        return fail_text(std::move(text));
    };

    auto child = platform::ChildProcess::spawn(*command);
    if (!child) return failed(fmt::format("CLIP worker spawn 失败: {}", child.error().message));
    log::info(kLog, "[ClipWorkerPool] CLIP worker subprocess spawned (pid={})", child->pid());

    platform::UniqueFd in = child->take_stdin();
    if (!in) return failed("CLIP worker stdin 获取失败");
    platform::UniqueFd out = child->take_stdout();
    if (!out) return failed("CLIP worker stdout 获取失败");
    // A request of eight images is a line of 1.6 MB: with the default 64 KiB pipe each one
    // passed in dozens of wake-ups of both processes.
    platform::widen_pipe(in.get(), kPipeBytes);
    platform::widen_pipe(out.get(), kPipeBytes);
    // Writes carry a deadline, so a worker that stops reading cannot hold a caller forever.
    if (auto nb = platform::set_nonblocking(in.get()); !nb)
        return failed(fmt::format("CLIP worker spawn 失败: {}", nb.error().message));

    auto kill_child = [&] {
        child->kill();
        child->wait();
    };
    platform::LineReader reader(std::move(out));
    std::string line;
    // The deadline covers the child's whole start, model loading included, hence the far longer
    // default than for a write or a reply.
    auto got = reader.read_line(line, Clock::now() + options_.handshake_timeout);
    if (got && *got == platform::LineReader::Status::timeout) {
        kill_child();
        return failed(fmt::format("CLIP worker 启动握手超时（>{}s），已强杀（下次调用重建）",
                                  whole_seconds(options_.handshake_timeout)));
    }
    // The order matters: *got may be read only after got is known to hold a status, and the line
    // is checked only when one was really read.
    if (!got || *got != platform::LineReader::Status::line || !json::is_valid_utf8(line)) {
        kill_child();
        return failed("CLIP worker 启动阶段退出（EOF，可能在加载模型时崩溃）");
    }
    auto ready = decode_clip_ready(line);
    if (!ready) {
        kill_child();
        return failed(fmt::format("CLIP worker 握手行解析失败: {}", ready.error().message));
    }
    // The child started and spoke, but reports that it cannot serve. This counts as a failure too,
    // so the cool-down keeps each new request from starting another child that would say the same.
    if (!ready->ready) {
        kill_child();
        std::string text = fmt::format("CLIP worker 降级不可用: {}", ready->error.value_or("模型缺失"));
        log::warn(kLog, "[ClipWorkerPool] {}", text);
        return failed(std::move(text));
    }

    auto worker = std::make_shared<Worker>();
    worker->core = std::make_shared<ClipWorkerCore>(std::move(*child));
    // A line that failed part-way leaves the input unusable: the worker goes at once, so the
    // requests whose lines went in before it fail now (its output ends), not at their reply timeout.
    worker->input = std::make_unique<ClipWorkerInput>(std::move(in), options_.write_timeout,
                                                      [core = worker->core] { core->kill(); });
    // The same LineReader moves on to the thread, so input it has already buffered behind the
    // ready line is kept. The thread and the writer's callback hold the core and not the Worker: a
    // reference to the Worker from either would keep it from being destroyed, and its destructor
    // is what stops them.
    worker->reader = std::thread(read_clip_replies, worker->core, std::move(reader));

    // Declared outside the block so that the old Worker, whose destructor joins a thread, is not
    // destroyed under the locks.
    std::shared_ptr<Worker> previous;
    {
        std::lock_guard lock(slot_mu_);
        previous = std::exchange(worker_, worker);
        // Taken inside slot_mu_, so nobody can take the new worker from the slot and then still
        // read the previous failure or provider.
        std::lock_guard state(state_mu_);
        last_failure_at_.reset();
        last_failure_text_.clear();
        // A worker started text first has chosen no image provider yet: the last one stands.
        if (!ready->ep.empty() || !text_first) worker_ep_ = ready->ep;
        worker_batch_.store(ready->batch);
        // Cleared only here, after success: if a text-first start fails, the next attempt is text
        // first again.
        text_first_ = false;
    }
    // Requests may still hold the old worker, so dropping this reference need not destroy it; the
    // explicit kill ends it now.
    if (previous) previous->core->kill();
    log::info(kLog, "[ClipWorkerPool] CLIP worker 就绪（EP={}, batch={}）——推理已进程隔离", ready->ep, ready->batch);
    return {};
}

// Sends one request and blocks until its reply, a failure or a timeout. It waits in two stages,
// first for the line to be written and then for the reply, so time spent queued behind other lines
// does not count against the reply timeout.
Result<std::vector<ClipVector>> ClipWorkerPool::request(ReqKind body) {
    // A cheap early exit before the request is encoded. The slot is looked at again below, because
    // the worker may go in between.
    if (!current()) return fail("CLIP worker 未就绪");
    // The count and the lane must be taken before body is moved into the ClipRequest.
    const std::size_t expected = expected_vector_count(body);
    const InputLane lane = is_text_kind(body) ? InputLane::text : InputLane::image;
    const std::uint64_t id = next_request_id_.fetch_add(1);
    std::string line = encode_clip_request(ClipRequest{id, std::move(body)});
    line.push_back('\n');

    // Taken from the slot and registered in one step: an idle shutdown either sees this request
    // in flight and keeps the worker, or has emptied the slot before it.
    auto slot = std::make_shared<ClipReplySlot>();
    std::shared_ptr<Worker> worker;
    bool listening = false;
    {
        std::lock_guard lock(slot_mu_);
        worker = worker_;
        // Takes pending_mu inside slot_mu_, the same order as shutdown_idle.
        if (worker) listening = worker->core->add_pending(id, slot);
    }
    if (!worker) return fail("CLIP worker 未就绪");

    // The reader had stopped before this request could register, so no reply can come. Recording
    // it as a failure starts the cool-down.
    if (!listening) {
        fail_worker(*worker, "CLIP worker 提前退出（EOF，可能在推理中崩溃）");
        return fail_text(last_error());
    }
    // The callback owns a share of the slot, so the writer can still settle it after this function
    // has returned.
    worker->input->send(std::move(line), lane, [slot](LineFate fate) { slot->settle(std::move(fate)); });

    // The reply's limit runs from the moment the whole line is in the pipe.
    std::unique_lock lock(slot->mu);
    // All three conditions are needed: a fast worker's reply can be delivered before the writer
    // reports the line as written, and a dying worker closes the slot whether or not the line went
    // in.
    slot->cv.wait(lock, [&] { return slot->fate || slot->reply || slot->closed; });
    if (slot->fate && slot->fate->kind != LineFate::Kind::written) {
        // The fate is copied and the slot unlocked before the worker is killed, because the reader
        // reacts to the kill by closing the slots that are left, which needs their mutexes.
        const LineFate fate = *slot->fate;
        lock.unlock();
        worker->core->remove_pending(id);
        switch (fate.kind) {
            // A refused line neither kills the worker nor records a failure here, unlike the two
            // cases below.
            case LineFate::Kind::refused: return fail("CLIP worker stdin 不可用");
            case LineFate::Kind::timed_out:
                fail_worker(*worker, fmt::format("CLIP worker 写入超时（>{}s），已强杀", whole_seconds(options_.write_timeout)));
                break;
            default: fail_worker(*worker, fmt::format("CLIP worker stdin 写入失败: {}", fate.detail)); break;
        }
        return fail_text(last_error());
    }
    // The deadline is a fixed point in time, so spurious wake-ups do not extend it. If the reply
    // is already there, the call returns without waiting.
    slot->cv.wait_until(lock, Clock::now() + options_.reply_timeout, [&] { return slot->reply || slot->closed; });
    std::optional<ClipResponse> reply = std::move(slot->reply);
    // A reply beats a close: if the worker answered and then died, the caller still gets its
    // vectors.
    const bool closed = !reply && slot->closed;
    lock.unlock();
    if (!reply) {
        // After a timeout the id may still be registered. Once it is removed, a late reply finds
        // no owner and is dropped by the reader; after a close there is nothing left to erase.
        worker->core->remove_pending(id);
        fail_worker(*worker, closed ? std::string("CLIP worker 提前退出（EOF，可能在推理中崩溃）")
                                    : fmt::format("CLIP worker 响应超时（>{}s），已强杀重启",
                                                  whole_seconds(options_.reply_timeout)));
        return fail_text(last_error());
    }
    // The worker answered that this input failed. It is still healthy, so the error goes to this
    // caller alone, with no kill and no cool-down.
    if (!reply->ok) return fail_text(reply->error.value_or("worker 返回失败"));

    // A reply of the wrong shape keeps the worker (the protocol itself is intact) but never
    // reaches the caller: vectors must not shift onto the wrong inputs.
    if (reply->vecs.size() != expected) {
        if (reply->vecs.empty()) return fail("CLIP worker 返回空结果");
        return fail("CLIP worker 返回向量数量异常（预期 {}，实际 {}）", expected, reply->vecs.size());
    }
    // One bad vector rejects the whole reply. A NaN or infinity let through would spread into
    // every dot product or distance computed from that vector.
    for (const auto& v : reply->vecs) {
        if (v.size() != kClipEmbeddingDim)
            return fail("CLIP worker 返回向量维度异常（预期 {}，实际 {}）", kClipEmbeddingDim, v.size());
        for (float x : v) {
            if (!std::isfinite(x)) return fail("CLIP worker 返回非有限值");
        }
    }
    return std::move(reply->vecs);
}

namespace {
Result<ClipVector> only_vector(Result<std::vector<ClipVector>> r) {
    if (!r) return std::unexpected(r.error());
    return std::move(r->back());  // request() guarantees exactly one
}
}  // namespace

Result<ClipVector> ClipWorkerPool::embed_text(const std::string& text) { return only_vector(request(TextRequest{text})); }

// The line is JSON text and cannot carry raw bytes, hence the Base64. embed_image_rgb sends its
// bytes the same way, and the request kind alone tells the worker which of the two it got.
Result<ClipVector> ClipWorkerPool::embed_image(std::span<const std::uint8_t> encoded) {
    return only_vector(request(ImageRequest{base64_encode(encoded)}));
}

Result<ClipVector> ClipWorkerPool::embed_image_rgb(std::span<const std::uint8_t> rgb) {
    return only_vector(request(ImageRgbRequest{base64_encode(rgb)}));
}

// The worker leaves the slot under the lock and is killed after it, so new requests are turned
// away at once without waiting for the child to exit. still_idle runs with slot_mu_ held: it must
// not call alive, worker_pid, request or anything else that takes that lock, or it would deadlock.
bool ClipWorkerPool::shutdown_idle(const std::function<bool()>& still_idle) {
    std::shared_ptr<Worker> w;
    {
        std::lock_guard lock(slot_mu_);
        if (!worker_) return false;
        // A use after the caller's idle test, or a request still in flight, means the worker is
        // in use: killing it would fail the request as a crash and start the cool-down.
        if (still_idle && !still_idle()) return false;
        if (worker_->core->has_pending()) return false;
        w = std::move(worker_);
    }
    // Read before the kill, which would make it false. It decides only about the log line: a
    // worker that had already exited is cleared silently, and the call still returns true.
    const bool was_running = w->core->child.running();
    w->core->kill();
    text_first_ = true;
    if (was_running) log::info(kLog, "[ClipWorkerPool] CLIP worker 空闲回收（下次使用自动重建）");
    return true;
}

ClipWorkerPool& clip_worker_pool() {
    static auto* pool = new ClipWorkerPool();
    return *pool;
}

namespace {

// The engine's view of the pool.
class PoolClient final : public ClipWorkerClient {
public:
    explicit PoolClient(ClipWorkerPool& pool) : pool_(pool) {}

    Result<ClipWorkerReady> ensure_worker(const fs::path& model_dir) override {
        auto r = pool_.ensure(model_dir);
        if (!r) return std::unexpected(r.error());
        return ClipWorkerReady{r->ep, static_cast<std::size_t>(r->batch)};
    }
    Result<void> get_or_spawn(const fs::path& model_dir) override { return pool_.get_or_spawn(model_dir); }

    // Maps the engine's flat arguments to a request variant. The single kinds take the first
    // element and ignore the rest; with no element they send an empty string. The lambdas run only
    // in the chosen case, so no blob is encoded for nothing.
    Result<std::vector<Embedding>> request(ClipRequestKind kind, std::span<const std::string> texts,
                                           std::span<const std::span<const std::uint8_t>> blobs) override {
        auto encoded = [&] {
            std::vector<std::string> items;
            items.reserve(blobs.size());
            for (auto b : blobs) items.push_back(base64_encode(b));
            return items;
        };
        auto first_text = [&] { return texts.empty() ? std::string() : texts.front(); };
        auto first_blob = [&] { return blobs.empty() ? std::string() : base64_encode(blobs.front()); };
        switch (kind) {
            case ClipRequestKind::text: return pool_.request(TextRequest{first_text()});
            case ClipRequestKind::texts: return pool_.request(TextsRequest{{texts.begin(), texts.end()}});
            case ClipRequestKind::image: return pool_.request(ImageRequest{first_blob()});
            case ClipRequestKind::images: return pool_.request(ImagesRequest{encoded()});
            case ClipRequestKind::image_rgb: return pool_.request(ImageRgbRequest{first_blob()});
            case ClipRequestKind::images_rgb: return pool_.request(ImagesRgbRequest{encoded()});
        }
        return fail("CLIP worker 未就绪");
    }

    bool shutdown_if_idle(const std::function<bool()>& still_idle) override { return pool_.shutdown_idle(still_idle); }
    std::string worker_ep() override { return pool_.worker_ep(); }
    std::size_t worker_batch() override { return static_cast<std::size_t>(pool_.worker_batch()); }

private:
    ClipWorkerPool& pool_;
};

}  // namespace

// The client keeps a plain reference to the pool, which stays valid because the pool is never
// destroyed.
void install_clip_worker_pool() { install_clip_worker_client(std::make_shared<PoolClient>(clip_worker_pool())); }

}  // namespace qm::ml
