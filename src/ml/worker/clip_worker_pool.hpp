// clip_worker_pool: the application's side of the `--clip-worker` child. Keeps at most one
// worker, starts it with a ready-line handshake, carries requests to it and replies back by
// id (any number in flight at once), and kills a worker that times out, breaks the protocol,
// or whose output ends. After a failure, new starts are refused for the cool-down (60 s on
// the monotonic clock) with the failure's text; a worker that merely exited while idle, or
// was stopped for idleness, is replaced at once on the next use.
// Request lines go through the worker's input writer (text lines first, see clip_worker_input).
// Workers are started on a thread the pool makes when it is built, so the worker process and its
// writer and reader threads have that thread's priority, not the caller's: a start from the
// scan's background thread must not leave a search's worker at background priority.
// Request ids start at 1 (0 answers only an unreadable request line). Replies are checked:
// exactly one vector per input, each 512 values. All members are safe from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ml/worker/clip_worker.hpp"
#include "ml/worker/clip_worker_protocol.hpp"
#include "platform/child_process.hpp"
#include "platform/error.hpp"

namespace qm::ml {

struct ClipWorkerPoolOptions {
    // The child to start for a model folder. Default: /proc/self/exe --clip-worker DIR with
    // piped stdin/stdout and stderr on /dev/null. Tests point it at a fake worker.
    std::function<Result<platform::SpawnOptions>(const std::filesystem::path& model_dir)> command;
    std::chrono::milliseconds handshake_timeout = std::chrono::seconds(300);
    std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
    std::chrono::milliseconds reply_timeout = std::chrono::seconds(180);
    std::chrono::milliseconds cool_down = std::chrono::seconds(60);
    // The cool-down's clock (monotonic); tests advance a fake one.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

Result<platform::SpawnOptions> default_clip_worker_command(const std::filesystem::path& model_dir);

class ClipWorkerPool {
public:
    explicit ClipWorkerPool(ClipWorkerPoolOptions options = {});
    ~ClipWorkerPool();  // kills the worker, joins the start thread
    ClipWorkerPool(const ClipWorkerPool&) = delete;
    ClipWorkerPool& operator=(const ClipWorkerPool&) = delete;

    // A live worker, starting one unless a recent failure is still cooling down.
    Result<void> get_or_spawn(const std::filesystem::path& model_dir);
    // get_or_spawn, then the provider and batch size the worker reported.
    Result<ClipWorkerStartup> ensure(const std::filesystem::path& model_dir);
    bool alive();

    // One request to the current worker (never starts one: "CLIP worker 未就绪").
    Result<std::vector<ClipVector>> request(ReqKind body);
    Result<ClipVector> embed_text(const std::string& text);
    Result<ClipVector> embed_image(std::span<const std::uint8_t> encoded);
    Result<ClipVector> embed_image_rgb(std::span<const std::uint8_t> rgb);

    // Stops the worker for idleness; true when there was one. The next worker starts with its text
    // encoder alone (kClipTextFirstEnv) and keeps the provider the stopped one reported. A worker with a request in flight
    // is in use and stays (false), and so does one when `still_idle` (tested under the slot lock,
    // where requests take the worker) says a use came in meanwhile. Records no failure.
    bool shutdown_idle(const std::function<bool()>& still_idle = {});

    std::string worker_ep();       // of the last worker that came up ready; kept after it is gone
    std::uint64_t worker_batch();  // likewise; 0 before any
    std::string last_error();      // the last recorded failure's text
    std::optional<pid_t> worker_pid();

private:
    struct Worker;
    class Launcher;
    Result<void> spawn(const std::filesystem::path& model_dir);
    std::shared_ptr<Worker> current();
    void record_failure(std::string text);
    void fail_worker(Worker& worker, std::string text);
    std::chrono::steady_clock::time_point now() const;

    ClipWorkerPoolOptions options_;
    std::unique_ptr<Launcher> launcher_;
    std::mutex spawn_mu_;
    std::mutex slot_mu_;
    std::shared_ptr<Worker> worker_;
    std::mutex state_mu_;  // the failure record and the reported values
    std::optional<std::chrono::steady_clock::time_point> last_failure_at_;
    std::string last_failure_text_;
    std::string worker_ep_;
    std::atomic<std::uint64_t> worker_batch_{0};
    std::atomic<bool> text_first_{false};  // the last worker was stopped for idleness
    std::atomic<std::uint64_t> next_request_id_{1};
};

// The process-wide pool (never destroyed: its worker outlives static destruction, and finds
// its input closed when the application ends).
ClipWorkerPool& clip_worker_pool();

// Makes the process-wide pool the worker pool provider's way to its worker (worker mode). Start-up
// calls it once, before the first embedding.
void install_clip_worker_pool();

}  // namespace qm::ml
