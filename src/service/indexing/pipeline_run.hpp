// pipeline_run: one run of the indexing pipeline over a road's plan (batch_pipeline offers it):
// per batch the indexing turn, the batch prepared (or taken from the batches prepared ahead),
// its inference, its write and the duty-cycle pause, each a step of its own; when the run goes
// on, holds or ends is decided by pipeline_stops. Blocks its thread; one run, once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/governor/duty_cycle.hpp"
#include "service/indexing/batch_pipeline.hpp"

namespace qm::service {

// Runs a job on the caller's thread (the background driver must not bring the model up or run
// the road's callbacks itself: what they start would keep its lowered priority) and waits.
using OnCaller = std::function<void(const std::function<void()>&)>;

class PipelineRun {
public:
    PipelineRun(db::PhotoLibrary& db, const PipelinePlan& plan, const PipelineSettings& settings,
                const std::function<bool()>& stopped, OnCaller on_caller);
    PipelineRun(const PipelineRun&) = delete;
    PipelineRun& operator=(const PipelineRun&) = delete;
    ~PipelineRun();

    PipelineTally run();

private:
    // One batch's photos, decoded (and their thumbnails made) ahead of its inference.
    struct PreparedBatch {
        std::vector<std::string> paths;
        DecodedStage stage;
        std::uint64_t thumb_ms = 0;
    };

    std::size_t batch_size() const;
    void hand_off_blur_scores(std::span<const db::PhotoRecord> rows) const;
    PreparedBatch prepare(std::size_t from, std::size_t to) const;
    void plan_ahead();
    PreparedBatch next_batch();
    bool run_batch();  // false: the run ends
    std::optional<BatchOutcome> embed(PreparedBatch& batch);
    bool write(const PreparedBatch& batch, std::vector<db::PhotoRecord>& records, std::size_t at, std::size_t next);
    void add_rows(const PreparedBatch& batch, std::vector<db::PhotoRecord>& records, bool waited, std::size_t next);
    void pause_between_batches();

    db::PhotoLibrary& db_;
    const PipelinePlan& plan_;
    const PipelineSettings& settings_;
    const std::function<bool()>& stopped_;
    OnCaller on_caller_;
    BatchJobOptions job_;
    std::optional<core::DutyCycleThrottle> throttle_;
    PipelineTally tally_;
    std::optional<Error> write_failed_;  // the last write's failure while it stands
    std::size_t written_up_to_ = 0;      // where the last batch handed to on_written ended
    std::size_t next_ = 0;               // where the next batch to run starts
    std::size_t planned_ = 0;            // where the next batch to prepare starts
    std::deque<std::future<PreparedBatch>> ahead_;  // consecutive batches from next_
};

}  // namespace qm::service
