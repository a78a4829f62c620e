// governor: the process-wide resource governor that paces heavy work beside the user.
// It samples the machine's CPU load and this process's memory share at most once per
// second; after 3 s over a threshold it throttles (permit limit 1), and after each 30 s of
// calm (0.15 below both thresholds) it gives one permit back until the baseline from the
// processor count is reached. Jobs ask: may I start (permits), should I slow down (pacing,
// deferral), is the user busy (user activity).
//
// Permits are counts: every acquire is matched by exactly one release_permit. Waiting for a
// permit is asynchronous (PERMIT_NOTIFY of shared state); pace_if_throttled and
// wait_while_user_active block and are for dedicated or blocking-pool threads.
// The SystemLoad watch value lives in `system_load_state()`; the state bridge subscribes to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>

#include "core/async_notify.hpp"
#include "core/clock.hpp"
#include "core/governor/governor_config.hpp"
#include "core/published_value.hpp"
#include "core/governor/user_activity.hpp"
#include "records/watch_states.hpp"

namespace qm::core {

// What the governor samples. The Linux source reads /proc/stat, /proc/meminfo and /proc/self/statm.
class LoadSource {
public:
    virtual ~LoadSource() = default;
    virtual std::vector<float> refresh_cpu() = 0;  // usage percent per processor since the last call
    virtual std::uint64_t total_memory_bytes() = 0;  // 0 when unknown
    virtual std::optional<std::uint64_t> process_resident_bytes() = 0;
};
std::unique_ptr<LoadSource> make_proc_load_source(std::filesystem::path root = "/");

// Permit limit without throttling, from the number of logical processors.
std::uint64_t baseline_concurrency(std::size_t processors);

class ResourceGovernor {
public:
    ResourceGovernor(std::unique_ptr<LoadSource> source, ResourceGovernorConfig config, Clock& clock,
                     UserActivity& activity, AsyncNotify& permit_notify);
    ResourceGovernor(const ResourceGovernor&) = delete;
    ResourceGovernor& operator=(const ResourceGovernor&) = delete;

    bool evaluate_load();  // samples (at most once per second) and answers the throttled verdict

    // Completes (void()) once a permit has been taken for the caller; never inside the call.
    //     co_await governor.async_acquire_permit(executor, boost::asio::use_awaitable);
    template <class Executor, class CompletionToken>
    auto async_acquire_permit(const Executor& executor, CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void()>(
            [this, executor](auto handler) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                acquire_then(boost::asio::any_io_executor(executor), [shared] { std::move (*shared)(); });
            },
            token);
    }
    bool try_acquire_permit();
    void release_permit();

    void pace_if_throttled();  // sleeps 50-200 ms while throttled
    bool should_defer_background();
    bool user_recently_active() const;
    void wait_while_user_active(Clock::duration limit) const;

    GovernorStatus snapshot();  // evaluates, then copies the figures

    ResourceGovernorConfig config() const;
    void apply_config(const ResourceGovernorConfig& config);  // takes effect at the next evaluation
    std::uint64_t max_concurrent() const;
    std::uint64_t baseline_concurrent() const { return baseline_; }

private:
    bool evaluate_locked();
    // Takes a permit and posts `granted` to the executor, or waits on the notify and tries again.
    void acquire_then(const boost::asio::any_io_executor& executor, std::function<void()> granted);

    std::unique_ptr<LoadSource> source_;
    Clock& clock_;
    UserActivity& activity_;
    AsyncNotify& notify_;  // its lock is taken under mutex_, never the other way round

    mutable std::mutex mutex_;  // guards every field below
    std::optional<Clock::time_point> last_process_refresh_;
    std::optional<Clock::time_point> last_evaluated_;
    std::optional<Clock::time_point> over_since_;
    std::optional<Clock::time_point> calm_since_;
    ResourceGovernorConfig config_;
    std::uint64_t active_permits_ = 0;
    std::uint64_t max_concurrent_;
    std::uint64_t baseline_;
    float cpu_usage_ = 0.0f;
    float smoothed_cpu_ = -1.0f;
    bool is_throttled_ = false;
    std::uint64_t total_memory_bytes_ = 0;
    std::optional<std::uint64_t> resident_bytes_;
};

// The process-wide governor: thresholds from governor.json, /proc figures, the real clock,
// LAST_USER_ACTIVITY and PERMIT_NOTIFY of shared state.
ResourceGovernor& governor();

// Image jobs in progress (thumbnails, image fetches, text search); never below 0.
void active_workers_add();
void active_workers_sub();
std::uint64_t active_workers();
class ActiveWorkerScope {
public:
    ActiveWorkerScope() { active_workers_add(); }
    ~ActiveWorkerScope() { active_workers_sub(); }
    ActiveWorkerScope(const ActiveWorkerScope&) = delete;
    ActiveWorkerScope& operator=(const ActiveWorkerScope&) = delete;
};

// The SystemLoad watch value. `publish_system_load` stores all eight figures (the periodic
// publisher); `set_system_load` keeps `active_workers` as last published (get_system_load).
// The GPU fields are not the governor's and keep their values.
PublishedValue<SystemLoad>& system_load_state();
void publish_system_load(const GovernorStatus& status);
void set_system_load(const GovernorStatus& status);

// Every 2 s, the first tick at once: snapshot and publish. Runs until the executor stops.
void start_system_load_publisher(const boost::asio::any_io_executor& executor, ResourceGovernor& governor);
void start_system_load_publisher(const boost::asio::any_io_executor& executor);  // the process-wide governor

// Process-wide shorthands.
template <class Executor, class CompletionToken>
auto acquire_permit(const Executor& executor, CompletionToken&& token) {
    return governor().async_acquire_permit(executor, std::forward<CompletionToken>(token));
}
void release_permit();
void pace_if_throttled();
bool user_recently_active();
void wait_while_user_active(Clock::duration limit);
bool should_defer_background();
GovernorStatus system_load_snapshot();

}  // namespace qm::core
