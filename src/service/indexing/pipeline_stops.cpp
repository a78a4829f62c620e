/*
 * Stateless verdicts for the run loop, plus one timed wait. A true from wait_for_room means only
 * that the retry time has passed unstopped; the next write attempt finds out whether there is
 * room.
 */
#include "service/indexing/pipeline_stops.hpp"

#include <algorithm>
#include <thread>

namespace qm::service {

namespace {

constexpr std::chrono::milliseconds kRoomNap{50};

}  // namespace

BeforeBatch before_batch(std::size_t next, std::size_t total, const std::function<bool()>& stopped) {
    // Checked before the stop, so a stop that arrives after the last batch still ends the run as
    // done.
    if (next >= total) return BeforeBatch::done;
    return stopped() ? BeforeBatch::stopped : BeforeBatch::run;
}

AfterInference after_inference(bool batch_ran, bool stopped, bool keep_stopped_batch) {
    if (!batch_ran) return AfterInference::job_failed;
    if (!stopped) return AfterInference::write;
    return keep_stopped_batch ? AfterInference::write_then_stop : AfterInference::drop_then_stop;
}

WriteVerdict judge_write(const std::optional<Error>& failed) {
    if (!failed) return WriteVerdict::written;
    return failed->code == ErrorCode::no_space ? WriteVerdict::wait_for_room : WriteVerdict::not_written;
}

bool wait_for_room(std::chrono::milliseconds retry, const std::function<bool()>& stopped) {
    const auto until = std::chrono::steady_clock::now() + retry;
    while (std::chrono::steady_clock::now() < until) {
        if (stopped()) return false;
        // A retry of 20 ms naps 20, not 50; one of 120 ms naps three times and ends near 150.
        std::this_thread::sleep_for(std::min(retry, kRoomNap));
    }
    return !stopped();
}

}  // namespace qm::service
