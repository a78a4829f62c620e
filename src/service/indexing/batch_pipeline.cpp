#include "service/indexing/batch_pipeline.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/env_switches.hpp"
#include "core/governor/background_mode.hpp"
#include "service/indexing/pipeline_run.hpp"

namespace qm::service {

namespace {

// Serves on the caller's thread the jobs the background driver hands it (see OnCaller).
class CallerRelay {
public:
    // On the driver: the job, run on the serving thread; what it throws is thrown here.
    void run(const std::function<void()>& job) {
        std::unique_lock lock(mutex_);
        job_ = &job;
        thrown_ = nullptr;
        cv_.notify_all();
        cv_.wait(lock, [this] { return job_ == nullptr; });
        if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
    }
    // On the caller: serves jobs until finish().
    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return job_ != nullptr || finished_; });
            if (job_ == nullptr) return;
            const auto* job = job_;
            lock.unlock();
            std::exception_ptr thrown;
            try {
                (*job)();
            } catch (...) {
                thrown = std::current_exception();
            }
            lock.lock();
            thrown_ = thrown;
            job_ = nullptr;
            cv_.notify_all();
        }
    }
    void finish() {
        std::lock_guard lock(mutex_);
        finished_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    const std::function<void()>* job_ = nullptr;
    std::exception_ptr thrown_;
    bool finished_ = false;
};

}  // namespace

namespace {
std::atomic<int>& permit_requests() {
    static std::atomic<int> waiting{0};
    return waiting;
}
}  // namespace

PermitRequest::PermitRequest() { permit_requests().fetch_add(1); }
PermitRequest::~PermitRequest() { permit_requests().fetch_sub(1); }
bool permit_requested() { return permit_requests().load() > 0; }

std::optional<core::AsyncMutex::Guard> wait_for_index_permit(const std::function<bool()>& stopped,
                                                             std::chrono::milliseconds poll,
                                                             const std::function<void()>& waiting) {
    std::optional<core::AsyncMutex::Guard> permit;
    bool told = false;
    while (!(permit = core::embed_task_lock().try_lock())) {
        if (!told && waiting) waiting();
        told = true;
        if (stopped()) return std::nullopt;
        std::this_thread::sleep_for(poll);
    }
    return permit;
}

namespace {

PipelineTally drive_pipeline(db::PhotoLibrary& db, const PipelinePlan& plan, const PipelineSettings& settings,
                             const std::function<bool()>& stopped, const OnCaller& on_caller) {
    return PipelineRun(db, plan, settings, stopped, on_caller).run();
}

}  // namespace

PipelineTally run_pipeline(db::PhotoLibrary& db, const PipelinePlan& plan, const PipelineSettings& settings,
                           const std::function<bool()>& stopped) {
    const OnCaller here = [](const std::function<void()>& job) { job(); };
    if (core::embed_no_degrade()) return drive_pipeline(db, plan, settings, stopped, here);
    // The loop's own work (the batch writes, waiting on the stages, the book-keeping) runs for
    // minutes beside the window's requests: on a thread of its own that yields to them. The
    // caller's thread (a pool's, which serves requests later and could not be raised again)
    // keeps its priority and only runs what the relay hands it.
    CallerRelay relay;
    const OnCaller on_caller = [&relay](const std::function<void()>& job) { relay.run(job); };
    std::optional<PipelineTally> tally;
    std::exception_ptr thrown;
    std::thread driver;
    try {
        driver = std::thread([&] {
            pthread_setname_np(pthread_self(), "index-run");
            core::enter_background_mode();
            try {
                tally = drive_pipeline(db, plan, settings, stopped, on_caller);
            } catch (...) {
                thrown = std::current_exception();
            }
            relay.finish();
        });
    } catch (const std::system_error&) {
        return drive_pipeline(db, plan, settings, stopped, here);  // no thread for it now: run here
    }
    relay.serve();
    driver.join();
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*tally);
}

}  // namespace qm::service
