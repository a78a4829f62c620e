// runtime: the process's thread pools.
// - The asynchronous runtime: an Asio io_context run by threads named "quillmere-wk" with
//   8 MiB stacks, and an Asio thread_pool beside it for blocking work. A handler that throws
//   is logged and the thread goes on running.
// - The indexing decode pools: Asio thread_pools of their own with named threads, one at normal
//   priority (indexing that must not yield) and one in background mode (indexing that yields
//   to the user: the libvips threads its decodes start inherit the lowered priority).
// - The data-parallel pool: a oneTBB task_arena of half the processors (1..8). Run parallel
//   algorithms inside it: parallel_arena().execute([&] { tbb::parallel_for(...); });
//   (tbb::global_control is never used: it would cap every arena, the decode pool's too).
// In application mode main builds both before run_app; runtime() then hands out the same one.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <oneapi/tbb/task_arena.h>
#include <pthread.h>

#include "platform/error.hpp"

namespace qm::core {

// max(1, min(8, n / 2)); 2 when the count is unknown (0).
unsigned data_parallel_pool_size(unsigned logical_processors);
// The indexing decode pool: n clamped to 2..6; 4 when the count is unknown (0).
unsigned decode_pool_size(unsigned logical_processors);

struct RuntimeOptions {
    unsigned worker_threads = 0;    // 0: one per logical processor
    unsigned blocking_threads = 0;  // 0: twice the workers, 16..64
    std::size_t stack_bytes = std::size_t{8} << 20;
    std::string thread_name = "quillmere-wk";  // at most 15 bytes on Linux
};

class Runtime {
public:
    static Result<std::unique_ptr<Runtime>> start(const RuntimeOptions& options = {});
    // Stops the loop and joins every thread (tests); the process-wide runtime is never destroyed.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() { return io_; }
    boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
    boost::asio::thread_pool& blocking() { return *blocking_; }
    unsigned worker_count() const { return static_cast<unsigned>(threads_.size()); }

private:
    Runtime() = default;
    static void* thread_main(void* self);

    std::string thread_name_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
    std::unique_ptr<boost::asio::thread_pool> blocking_;
    std::vector<pthread_t> threads_;
};

// The process-wide runtime, started on first use with the default options; a failed start stays
// failed (main turns it into the fatal exit 101).
Result<Runtime*> start_process_runtime();
Runtime& runtime();  // start_process_runtime() that must have succeeded

tbb::task_arena& parallel_arena();  // the data-parallel pool, built once

// EMBED_DECODE_POOL: the image decoding of indexing, apart from the data-parallel pool;
// decode_pool_size(processors) threads named "embed-decode-0", "embed-decode-1", ...
boost::asio::thread_pool& embed_decode_pool();
// The same size in background mode (nice 19, idle I/O), threads named "decode-bg-0", ...: the
// scan's decoding beside the window's requests, which a data-parallel pool shared with searches
// could not lower.
boost::asio::thread_pool& background_decode_pool();

}  // namespace qm::core
