/*
 * Supplies the non-template parts of the watches: the shared timer that runs delayed emits on
 * detached threads, and the creation log line.
 */
#include "bridge/watch.hpp"

#include <thread>

namespace qm::bridge {
namespace {

constexpr std::string_view kLog = "quillmere_bridge::watch";

class ThreadTimer final : public EmitTimer {
public:
    void run_after(core::Clock::duration delay, std::function<void()> job) override {
        // The thread owns delay and job, since run_after may return before either is used.
        std::thread([delay, job = std::move(job)] {
            if (delay > core::Clock::duration::zero()) std::this_thread::sleep_for(delay);
            job();
        }).detach();
    }
};

}  // namespace

EmitTimer& thread_timer() {
    static ThreadTimer timer;
    return timer;
}

void log_watch_created(std::string_view name, std::uint64_t throttle_ms) {
    log::info(kLog, "[Bridge::Watch] '{}' initialized (throttle {}ms)", name, throttle_ms);
}

}  // namespace qm::bridge
