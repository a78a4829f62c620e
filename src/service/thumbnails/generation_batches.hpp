// generation_batches: the batches of one thumbnail generation run. The ledger (Run) counts each
// batch's photos as generated or failed when the batch ends, and publishes the run's progress;
// the batches go to the task queue in one transaction, then are followed through the queue's
// events, and through the thumbnail files when the events lag or fall silent, until every one
// has ended or the user stops the run. For thumbnail_generation; one thread drives a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/sqlite/task_queue.hpp"
#include "platform/error.hpp"
#include "service/thumbnails/thumbnail_generation.hpp"

namespace qm::service::generation {

using Clock = std::chrono::steady_clock;

// The bookkeeping of one run; every change adds to completed what it adds to generated or failed.
class Run {
public:
    Run(const GenerationEnv& env, std::uint64_t total, Clock::time_point started)
        : env_(env), total_(total), started_(started) {}

    std::uint64_t total() const { return total_; }
    Clock::time_point started() const { return started_; }
    void publish(std::string status, bool done);
    void finish(std::uint64_t photos, bool ok) {
        (ok ? generated : failed) += photos;
        completed += photos;
    }
    std::uint64_t count_of(const std::string& key) const {
        auto it = counts.find(key);
        return it == counts.end() ? 0 : it->second;
    }
    void drop(const std::string& key) {
        waiting.erase(key);
        dispatched.erase(key);
    }
    std::uint64_t waiting_photos() const;
    std::uint64_t processing() const;
    // Every batch still waited for ends as failed; the queue's copies of them are cancelled.
    void give_up_waiting();
    // Batches whose every photo has a current thumbnail by now count as generated.
    std::uint64_t recover_finished_batches();

    std::map<std::string, std::vector<std::string>> batches;
    std::set<std::string> waiting;
    std::map<std::string, std::uint64_t> counts;
    std::set<std::string> dispatched;
    std::uint64_t generated = 0, failed = 0, completed = 0;

private:
    const GenerationEnv& env_;
    std::uint64_t total_;
    Clock::time_point started_;
};

// The submission: the photos in batches of kGenerationBatchSize, all in one transaction, so a
// kill leaves every photo of the run queued or none of them. A batch that could not be
// submitted counts as failed; after a stop, so do the photos never put in a batch.
void submit_batches(const GenerationEnv& env, core::TaskQueue& queue, const std::vector<std::string>& photos,
                    const std::stop_token& stop, Run& run);

// The drain: the queue's events until every batch of the run has finished, the user stops the
// run (true) or the queue stays silent past the limit. An error when the queue closed or went.
Result<bool> drain_batches(const GenerationEnv& env, core::EventReceiver& events, const std::stop_token& stop,
                           Run& run);

}  // namespace qm::service::generation
