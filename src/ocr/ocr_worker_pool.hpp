// ocr_worker_pool: the application process's text-recognition workers. Up to two
// `--ocr-worker DIR` children, each owned by one thread that does the ready-line handshake and
// then one request line and one response line per photo, strictly in turn. Waits are bounded
// (handshake 180 s, response 120 s; three failed reads in a row cool down 60 s first); a stuck
// child is killed and replaced, a child that exits or fails its handshake three times in a row
// is given up. A response whose id is not the request's kills and replaces the child. A photo
// goes to the first free worker from its turn on (so photos sent one at a time alternate); when
// every worker has one in hand it waits in the pool's backlog for whichever worker frees first,
// and a worker whose child just failed takes only from the backlog until it is ready again.
// A pool whose workers have all ended is rebuilt by the next start. The process-wide pool is let go after 10 minutes without a request.
// Failures of the workers themselves (time-outs, exits, closed channels, garbled lines) have
// the kind busy: the photo may be tried again; a failure the worker reports for the file does not.
// Start the pool from a thread that was never reniced: children and their owner threads
// inherit its nice value, which cannot be undone. Safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ocr/text_recogniser.hpp"
#include "platform/error.hpp"
#include "records/ocr_worker_lines.hpp"

namespace qm::ocr {

namespace fs = std::filesystem;

struct OcrPoolOptions {
    fs::path program;  // empty: this executable
    std::vector<std::string> args{"--ocr-worker"};  // the model folder follows
    std::size_t workers = 2;
    std::chrono::milliseconds handshake_timeout{180'000};
    std::chrono::milliseconds response_timeout{120'000};
    std::chrono::milliseconds cooldown{60'000};
    std::uint64_t idle_ms = 600'000;
};

class OcrWorkerPool {
public:
    // Nullptr when no child could be started.
    static std::shared_ptr<OcrWorkerPool> start(const fs::path& model_dir, const OcrPoolOptions& options);
    ~OcrWorkerPool();  // the workers finish their queued jobs, then close their children's input
    OcrWorkerPool(const OcrWorkerPool&) = delete;
    OcrWorkerPool& operator=(const OcrWorkerPool&) = delete;

    // One photo. `limit` bounds the wait once the request has reached the child (queue time does
    // not count); at the limit the job is abandoned: "OCR worker 等待超时（>{}ms）", of the kind
    // cancelled (the caller's limit, not a worker failure). A job abandoned before it was sent is
    // skipped. Paths that are not UTF-8 or too long are refused unsent.
    Result<std::vector<TextLine>> recognise(std::string_view path,
                                            std::optional<std::chrono::milliseconds> limit = std::nullopt);

    bool all_ended() const;
    std::uint64_t last_used_ms() const;
    std::size_t size() const;
    std::vector<int> child_pids() const;  // 0 for a worker without a child (tests)

    struct Worker;
    struct Hub;

private:
    OcrWorkerPool() = default;
    std::shared_ptr<Hub> hub_;
    std::vector<std::shared_ptr<Worker>> workers_;
    std::atomic<std::uint64_t> next_{0};
    std::atomic<std::uint64_t> last_used_{0};
};

std::uint64_t unix_time_millis();

// The process-wide pool (OCR_WORKER_POOL) and its options (the test build shortens them).
void set_ocr_pool_options(const OcrPoolOptions& options);
void start_ocr_worker_pool(const fs::path& model_dir);
std::shared_ptr<OcrWorkerPool> installed_ocr_worker_pool();
bool shrink_ocr_worker_pool_when_idle();
// The process-wide pool as the text recogniser: start is start_ocr_worker_pool, each photo goes
// through the installed pool (none installed: to the engine in this process, which the
// application process refuses: "OCR 引擎不在主进程…"), and the idle check shrinks the pool.
const TextRecogniser& worker_pool_ocr();
void drop_ocr_worker_pool();  // tests
// The application's exit, without blocking: no pool starts any more, queued jobs fail (busy),
// every child is killed (a request in flight fails busy), so the owner threads end quickly.
void stop_ocr_worker_pools();
bool ocr_worker_threads_running();  // any pool's owner thread, for the exit's busy probe

// Recognitions the backfill keeps in flight: the governor's limit, halved while the user is
// active, within 1..4, less the thumbnail work in flight, at least 1.
std::size_t ocr_concurrency_target(std::uint64_t max_concurrent, bool user_active, std::uint64_t thumbnail_work);
std::size_t ocr_concurrency_target();

}  // namespace qm::ocr
