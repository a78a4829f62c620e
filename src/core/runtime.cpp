/*
 * Builds the process's thread pools and runs the event loop. Runtime::start creates the loop's
 * pthreads by hand, because they need a chosen stack size, then adds the blocking pool; each loop
 * thread stays in thread_main until the destructor stops the loop. The shared runtime, the arena
 * and the two decode pools are each built on first use inside a OnceCell and deliberately leaked,
 * so no exit-time destructor joins threads that may still be working.
 */
#include "core/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <latch>
#include <memory>

#include <boost/asio/post.hpp>

#include "core/governor/background_mode.hpp"
#include "core/log/logger.hpp"
#include "core/once_cell.hpp"
#include "core/log/panic_hook.hpp"
#include "core/shared_state.hpp"

namespace qm::core {
namespace {

constexpr std::string_view kLog = "quillmere_lib::core::runtime";

// Gives each thread of a fresh pool its name: every thread runs one naming task, as each
// task holds its thread until all of them have started.
void name_pool_threads(boost::asio::thread_pool& pool, unsigned threads, const std::string& prefix,
                       bool background = false) {
    // Shared ownership keeps the latch alive for tasks still leaving it after this function has
    // returned. The count must equal the pool's real thread count: with fewer threads the latch
    // never reaches zero and the caller waits forever.
    auto all_started = std::make_shared<std::latch>(threads);
    auto next_index = std::make_shared<std::atomic<unsigned>>(0);
    for (unsigned i = 0; i < threads; ++i) {
        boost::asio::post(pool, [all_started, next_index, prefix, background] {
            const std::string name = prefix + std::to_string(next_index->fetch_add(1));
            // Linux rejects names over 15 bytes instead of shortening them, hence the cut.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            if (background) enter_background_mode();
            all_started->arrive_and_wait();
        });
    }
    // Once this returns every thread has its name and, if asked for, its background mode, so no
    // later task runs on an unprepared thread.
    all_started->wait();
}

}  // namespace

unsigned data_parallel_pool_size(unsigned n) {
    if (n == 0) return 2;
    // The lower bound matters for one processor, where 1 / 2 is 0; 12 processors give 6 and 32
    // give 8.
    return std::clamp(n / 2, 1u, 8u);
}

unsigned decode_pool_size(unsigned n) {
    if (n == 0) return 4;
    return std::clamp(n, 2u, 6u);
}

void* Runtime::thread_main(void* arg) {
    auto* self = static_cast<Runtime*>(arg);
    pthread_setname_np(pthread_self(), self->thread_name_.c_str());
    // Lives on the thread's own stack for as long as the loop runs, so it covers every handler.
    const log::SignalStack signal_stack;
    while (true) {
        try {
            // An exception from a handler leaves run() without stopping the io_context, so the
            // outer loop can simply call it again. With guard_ held, an empty queue does not make
            // it return; only stop() does.
            self->io_.run();
            return nullptr;  // stopped
        } catch (const std::exception& e) {
            log::error(kLog, "[Runtime] a task failed: {}", e.what());
        } catch (...) {
            log::error(kLog, "[Runtime] a task failed with a non-standard exception");
        }
    }
}

Result<std::unique_ptr<Runtime>> Runtime::start(const RuntimeOptions& options) {
    std::unique_ptr<Runtime> rt(new Runtime());
    unsigned workers = options.worker_threads;
    if (workers == 0) workers = std::max(1u, logical_cores());
    unsigned blocking = options.blocking_threads;
    // 4 workers give 16 threads, 12 give 24 and 40 give 64.
    if (blocking == 0) blocking = std::clamp(2 * workers, 16u, 64u);

    pthread_attr_t attr;
    if (const int rc = pthread_attr_init(&attr); rc != 0) return fail("pthread_attr_init: {}", std::strerror(rc));
    if (const int rc = pthread_attr_setstacksize(&attr, options.stack_bytes); rc != 0) {
        pthread_attr_destroy(&attr);
        return fail("stack size {}: {}", options.stack_bytes, std::strerror(rc));
    }
    // Set before the first pthread_create, since each new thread reads it without a lock.
    rt->thread_name_ = options.thread_name.substr(0, 15);
    for (unsigned i = 0; i < workers; ++i) {
        pthread_t t;
        if (const int rc = pthread_create(&t, &attr, &Runtime::thread_main, rt.get()); rc != 0) {
            pthread_attr_destroy(&attr);
            return fail("cannot start runtime thread {}: {}", i, std::strerror(rc));  // ~Runtime joins the others
        }
        // Recorded only after a successful create, so the destructor joins exactly the threads
        // that exist.
        rt->threads_.push_back(t);
    }
    pthread_attr_destroy(&attr);
    try {
        rt->blocking_ = std::make_unique<boost::asio::thread_pool>(blocking);
    } catch (const std::exception& e) {
        return fail("cannot start the blocking pool: {}", e.what());
    }
    return rt;
}

Runtime::~Runtime() {
    // Queued handlers that have not begun are dropped, while running ones finish. The joins must
    // complete before the members go, because the threads still use io_.
    guard_.reset();
    io_.stop();
    for (pthread_t t : threads_) pthread_join(t, nullptr);
    // Null when start() failed before creating the pool.
    if (blocking_) {
        blocking_->stop();
        blocking_->join();
    }
}

Result<Runtime*> start_process_runtime() {
    static auto& cell = *new OnceCell<Runtime*>;
    auto built = cell.get_or_try_init([]() -> Result<Runtime*> {
        auto rt = Runtime::start();
        if (!rt) return std::unexpected(rt.error());
        return rt->release();  // lives for the process, never shut down
    });
    if (!built) return std::unexpected(built.error());
    return **built;
}

Runtime& runtime() {
    auto rt = start_process_runtime();
    if (!rt) log::panic(fmt::format("[Runtime] the asynchronous runtime is unavailable: {}", rt.error().message));
    return **rt;
}

tbb::task_arena& parallel_arena() {
    static auto& cell = *new OnceCell<tbb::task_arena*>;
    return *cell.get_or_init([] {
        auto* arena = new tbb::task_arena(static_cast<int>(data_parallel_pool_size(logical_cores())));
        // Sets the arena up now rather than lazily at its first execute().
        arena->initialize();
        return arena;
    });
}

boost::asio::thread_pool& embed_decode_pool() {
    static auto& cell = *new OnceCell<boost::asio::thread_pool*>;
    return *cell.get_or_init([] {
        const unsigned n = decode_pool_size(logical_cores());
        auto* pool = new boost::asio::thread_pool(n);
        // Runs before the pool is handed out, so no decode task can take a thread that the naming
        // needs.
        name_pool_threads(*pool, n, "embed-decode-");
        return pool;
    });
}

boost::asio::thread_pool& background_decode_pool() {
    static auto& cell = *new OnceCell<boost::asio::thread_pool*>;
    return *cell.get_or_init([] {
        const unsigned n = decode_pool_size(logical_cores());
        auto* pool = new boost::asio::thread_pool(n);
        name_pool_threads(*pool, n, "decode-bg-", true);
        return pool;
    });
}

}  // namespace qm::core
