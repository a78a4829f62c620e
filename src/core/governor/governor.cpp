/*
 * Turns smoothed CPU load and this process's memory share into a throttled verdict, and lets that
 * verdict set how many permits may be out at once. Snapshots, pacing and deferral go through one
 * evaluation step, which alone moves the limit after construction; taking and releasing permits
 * only count against the limit it left. One mutex guards this state, and waiters are woken through
 * the notify after a fresh evaluation or a release, then try again. The worker count is a separate
 * atomic, and a timer chain copies all figures into the published load value.
 */
#include "core/governor/governor.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/log/logger.hpp"
#include "core/shared_state.hpp"
#include "platform/cpu_load.hpp"
#include "platform/meminfo.hpp"

namespace qm::core {
namespace {

constexpr std::string_view kLog = "quillmere_lib::core::governor";
using std::chrono::seconds;

// Clock anomalies (a stored instant after now) count as "not yet".
bool at_least(const std::optional<Clock::time_point>& since, Clock::time_point now, Clock::duration period) {
    return since && *since <= now && now - *since >= period;
}

class ProcLoadSource final : public LoadSource {
public:
    explicit ProcLoadSource(std::filesystem::path root) : root_(root), sampler_(std::move(root)) {}
    std::vector<float> refresh_cpu() override { return sampler_.refresh(); }
    std::uint64_t total_memory_bytes() override {
        auto info = platform::read_meminfo(root_);
        return info ? info->total_bytes : 0;
    }
    std::optional<std::uint64_t> process_resident_bytes() override { return platform::read_resident_bytes(root_); }

private:
    // Must stay declared before the sampler: the constructor copies the path here first and then
    // moves it into the sampler, and members are initialised in declaration order.
    std::filesystem::path root_;
    platform::CpuLoadSampler sampler_;
};

std::atomic<std::uint64_t> g_active_workers{0};

}  // namespace

std::unique_ptr<LoadSource> make_proc_load_source(std::filesystem::path root) {
    return std::make_unique<ProcLoadSource>(std::move(root));
}

// No processors in the sample counts as fewer than 3 and gives 1, so the limit is never 0. For
// example, 4 processors give 3, 6 give 6 and 16 give 8.
std::uint64_t baseline_concurrency(std::size_t processors) {
    if (processors < 3) return 1;
    if (processors <= 4) return 3;
    if (processors <= 8) return 6;
    return 8;
}

ResourceGovernor::ResourceGovernor(std::unique_ptr<LoadSource> source, ResourceGovernorConfig config, Clock& clock,
                                   UserActivity& activity, AsyncNotify& permit_notify)
    : source_(std::move(source)), clock_(clock), activity_(activity), notify_(permit_notify), config_(config) {
    // Only the number of entries matters here, not their values. The baseline is not computed
    // again, so a later change in the processor count has no effect on it.
    baseline_ = baseline_concurrency(source_->refresh_cpu().size());
    max_concurrent_ = baseline_;
}

bool ResourceGovernor::evaluate_load() {
    std::lock_guard lock(mutex_);
    return evaluate_locked();
}

bool ResourceGovernor::evaluate_locked() {
    const auto now = clock_.now();
    // Callers may ask as often as they like: within a second they get the stored verdict, which
    // also keeps the smoothing steps at least a second apart. A stored instant later than now
    // gives the same answer until the clock has passed it.
    if (last_evaluated_ && (*last_evaluated_ > now || now - *last_evaluated_ < seconds(1))) return is_throttled_;
    last_evaluated_ = now;

    const std::vector<float> per_cpu = source_->refresh_cpu();
    total_memory_bytes_ = source_->total_memory_bytes();
    if (!last_process_refresh_ || at_least(last_process_refresh_, now, seconds(1))) {
        last_process_refresh_ = now;
        resident_bytes_ = source_->process_resident_bytes();
    }

    float c = 0.0f;
    // The result is the mean share from 0 to 1: readings of 100, 50, 0 and 50 percent give 0.5. An
    // empty sample counts as no load, which also avoids dividing by zero.
    if (!per_cpu.empty()) {
        float sum = 0.0f;
        for (float p : per_cpu) sum += p / 100.0f;
        c = sum / static_cast<float>(per_cpu.size());
    }
    // The negative start value marks that there is no history, so the first reading is taken as it
    // is. After that a jump shows gradually: from 0.40, a reading of 1.00 gives 0.598 and a second
    // one about 0.73.
    const float s = smoothed_cpu_ < 0.0f ? c : 0.33f * c + 0.67f * smoothed_cpu_;
    smoothed_cpu_ = s;
    cpu_usage_ = s;

    float m = 0.0f;
    // When either memory figure is unknown the share stays 0, so the verdict then rests on the
    // CPU.
    if (total_memory_bytes_ > 0 && resident_bytes_) {
        const double mib = 1024.0 * 1024.0;
        m = static_cast<float>((static_cast<double>(*resident_bytes_) / mib) /
                               (static_cast<double>(total_memory_bytes_) / mib));
    }

    const bool over = s > config_.cpu_threshold || m > config_.memory_threshold;
    // Between over and calm lies a band where neither branch runs. With a CPU threshold of 0.80, a
    // load of 0.70 keeps the verdict, the limit and both start instants, so a dip into the band
    // does not restart the 3 s count.
    const bool calm = s < config_.cpu_threshold - 0.15f && m < config_.memory_threshold - 0.15f;
    if (over) {
        calm_since_.reset();
        if (!over_since_) over_since_ = now;
        // A new overload during recovery takes back the steps already regained at once, without
        // another 3 s wait.
        if (is_throttled_) {
            max_concurrent_ = 1;
        } else if (at_least(over_since_, now, seconds(3))) {
            is_throttled_ = true;
            max_concurrent_ = 1;
            log::info(kLog, "[Governor] 负载持续过高（CPU平滑 {:.0f}%），降速：并发→1（将阶梯恢复至 {}）", s * 100.0f,
                      baseline_);
        }
    } else if (calm) {
        over_since_.reset();
        if (is_throttled_) {
            if (!calm_since_) calm_since_ = now;
            if (at_least(calm_since_, now, seconds(30))) {
                // Restarting the span makes each step earn its own 30 s. A baseline of 6 is
                // reached from 1 in five steps, so after at least 150 s.
                calm_since_ = now;
                max_concurrent_ = std::min(max_concurrent_ + 1, baseline_);
                log::info(kLog, "[Governor] 负载回落，阶梯恢复：并发→{}/{}", max_concurrent_, baseline_);
            }
            // Checked on each calm evaluation and not just after a step, so with a baseline of 1
            // the throttle ends at the first calm evaluation.
            if (max_concurrent_ >= baseline_) {
                is_throttled_ = false;
                calm_since_.reset();
                log::info(kLog, "[Governor] 降速解除：并发恢复至基线 {}", baseline_);
            }
        }
    }
    notify_.notify_waiters();  // the limit may have changed
    return is_throttled_;
}

bool ResourceGovernor::try_acquire_permit() {
    std::lock_guard lock(mutex_);
    // Lowering the limit takes no permit back. With 6 out and a limit of 1, all six must be
    // returned before the next one is granted.
    if (active_permits_ >= max_concurrent_) return false;
    ++active_permits_;
    return true;
}

// The permit is counted before the completion is posted, so it already belongs to the caller when
// that runs. Posting also keeps the completion from running under the mutex. The waiter holds a
// plain pointer to this governor, which must therefore outlive pending waits.
void ResourceGovernor::acquire_then(const boost::asio::any_io_executor& executor, std::function<void()> granted) {
    std::lock_guard lock(mutex_);
    if (active_permits_ < max_concurrent_) {
        ++active_permits_;
        boost::asio::post(executor, std::move(granted));
        return;
    }
    // Registered before the governor's mutex is let go, so no release can slip in between;
    // the notify posts the retry, it never runs it inside a waker holding this mutex.
    notify_.async_wait(executor, [this, executor, granted = std::move(granted)]() mutable {
        // A wake is no grant: another caller may have taken the permit first, and then this call
        // registers a new wait.
        acquire_then(executor, std::move(granted));
    });
}

void ResourceGovernor::release_permit() {
    std::lock_guard lock(mutex_);
    // The count is unsigned, so without the test a surplus release would wrap it to a huge value
    // and block every later request.
    if (active_permits_ > 0) --active_permits_;
    notify_.notify_one();
}

void ResourceGovernor::pace_if_throttled() {
    float cpu = 0.0f;
    {
        std::lock_guard lock(mutex_);
        if (!evaluate_locked()) return;
        cpu = cpu_usage_;
    }
    // The length follows the smoothed load: 0.97 sleeps 200 ms, 0.93 sleeps 100 ms, and anything
    // lower, such as a throttle caused by memory, 50 ms. The mutex is already free here, so
    // permits keep moving during the sleep.
    const auto pause = cpu > 0.95f ? std::chrono::milliseconds(200)
                       : cpu > 0.9f ? std::chrono::milliseconds(100)
                                    : std::chrono::milliseconds(50);
    clock_.sleep_for(pause);
}

bool ResourceGovernor::should_defer_background() {
    // Recent activity answers at once and skips the evaluation.
    if (activity_.recently_active()) return true;
    return evaluate_load();
}

bool ResourceGovernor::user_recently_active() const { return activity_.recently_active(); }

void ResourceGovernor::wait_while_user_active(Clock::duration limit) const { activity_.wait_while_active(limit); }

GovernorStatus ResourceGovernor::snapshot() {
    std::lock_guard lock(mutex_);
    // Evaluating and copying under one lock keeps the governor's figures consistent with each
    // other; the worker count comes from its own atomic and may change meanwhile.
    evaluate_locked();
    GovernorStatus status;
    status.cpu_usage = cpu_usage_;
    status.process_memory_mb = resident_bytes_ ? static_cast<double>(*resident_bytes_) / (1024.0 * 1024.0) : 0.0;
    status.total_memory_mb = static_cast<double>(total_memory_bytes_) / (1024.0 * 1024.0);
    status.memory_usage =
        status.total_memory_mb > 0 ? static_cast<float>(status.process_memory_mb / status.total_memory_mb) : 0.0f;
    status.is_throttled = is_throttled_;
    status.active_permits = active_permits_;
    status.max_concurrent = max_concurrent_;
    status.active_workers = active_workers();
    return status;
}

ResourceGovernorConfig ResourceGovernor::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

void ResourceGovernor::apply_config(const ResourceGovernorConfig& config) {
    std::lock_guard lock(mutex_);
    config_ = config;
    log::info(kLog, "[Governor] Config updated: cpu={:.0f}%, mem={:.0f}%", config.cpu_threshold * 100.0f,
              config.memory_threshold * 100.0f);
}

std::uint64_t ResourceGovernor::max_concurrent() const {
    std::lock_guard lock(mutex_);
    return max_concurrent_;
}

ResourceGovernor& governor() {
    static ResourceGovernor instance(make_proc_load_source("/"), load_governor_config(governor_config_path()),
                                     system_clock(), user_activity(), permit_notify());
    return instance;
}

void active_workers_add() { g_active_workers.fetch_add(1); }

void active_workers_sub() {
    std::uint64_t current = g_active_workers.load();
    // A failed exchange reloads the current count, so the loop ends either after exactly one
    // decrement or at 0. A plain subtraction could wrap below 0.
    while (current > 0 && !g_active_workers.compare_exchange_weak(current, current - 1)) {
    }
}

std::uint64_t active_workers() { return g_active_workers.load(); }

PublishedValue<SystemLoad>& system_load_state() {
    static PublishedValue<SystemLoad> state;
    return state;
}

namespace {

// Saturates, because a plain cast would turn 4294967297 into 1.
std::uint32_t clamp_u32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); }

void copy_figures(SystemLoad& v, const GovernorStatus& status) {
    v.cpu_usage = status.cpu_usage;
    v.memory_usage = status.memory_usage;
    v.process_memory_mb = static_cast<float>(status.process_memory_mb);
    v.total_memory_mb = static_cast<float>(status.total_memory_mb);
    v.is_throttled = status.is_throttled;
    v.max_concurrent = clamp_u32(status.max_concurrent);
    v.active_permits = clamp_u32(status.active_permits);
}

}  // namespace

void publish_system_load(const GovernorStatus& status) {
    system_load_state().update([&](SystemLoad& v) {
        copy_figures(v, status);
        v.active_workers = clamp_u32(status.active_workers);
    });
}

void set_system_load(const GovernorStatus& status) {
    system_load_state().update([&](SystemLoad& v) { copy_figures(v, status); });
}

namespace {

void publisher_tick(std::shared_ptr<boost::asio::steady_timer> timer, ResourceGovernor* governor) {
    publish_system_load(governor->snapshot());
    // The next due time is taken from the last one, not from now, so a tick due at 10 s that runs
    // at 10.3 s is followed by one at 12 s. After a long stall the overdue ticks run back to back.
    timer->expires_at(timer->expiry() + seconds(2));
    // The handler's copy of the pointer keeps the timer alive between ticks. An error such as a
    // cancelled wait ends the chain.
    timer->async_wait([timer, governor](const boost::system::error_code& ec) {
        if (!ec) publisher_tick(timer, governor);
    });
}

}  // namespace

void start_system_load_publisher(const boost::asio::any_io_executor& executor, ResourceGovernor& governor) {
    auto timer = std::make_shared<boost::asio::steady_timer>(executor);
    // Must be set before the first tick, which adds its 2 s to this instant.
    timer->expires_at(std::chrono::steady_clock::now());
    boost::asio::post(executor, [timer, g = &governor] { publisher_tick(timer, g); });
}

void start_system_load_publisher(const boost::asio::any_io_executor& executor) {
    start_system_load_publisher(executor, governor());
}

void release_permit() { governor().release_permit(); }
void pace_if_throttled() { governor().pace_if_throttled(); }
// The two activity shorthands ask the shared activity record directly and so do not construct the
// governor.
bool user_recently_active() { return user_activity().recently_active(); }
void wait_while_user_active(Clock::duration limit) { user_activity().wait_while_active(limit); }
bool should_defer_background() { return governor().should_defer_background(); }
GovernorStatus system_load_snapshot() { return governor().snapshot(); }

}  // namespace qm::core
