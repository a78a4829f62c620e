// batch_pipeline: the one loop every indexing road feeds. A road (full scan, automatic batch,
// vector backfill) makes a plan, the paths in the order to index them and what to do with each
// written batch, and the pipeline runs it: the indexing permit, per batch the indexing turn of
// the phase token, the batch's thumbnails, decode and light rows (the next few batches' run
// ahead while the current one is embedded, when asked), one embedding call on the indexing
// thread, the drop of photos deleted meanwhile, the write, the hand-off of the blur scores that
// waited for the rows, and the duty-cycle pause.
// - A stop ends the run between batches; a batch stopped after its inference is dropped, or
//   written when the plan says its work is to be kept.
// - Only written batches reach on_written. A write refused for a full disk (no_space) is tried
//   again every room_retry, after_batch saying so meanwhile, until it lands or the run stops:
//   the run never goes past photos it could not write for lack of room. Any other failed write
//   is logged and counted as not written (unwritten), and the batches after it say so
//   (after_batch) until one is written again.
// Blocks its thread; never call it on a runtime thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/governor/background_phase.hpp"
#include "core/shared_state.hpp"
#include "db/photo_types.hpp"
#include "platform/error.hpp"
#include "service/indexing/blur_scores.hpp"
#include "service/indexing/embed_batch_job.hpp"

namespace qm::db {
class PhotoLibrary;
}

namespace qm::service {

// Where a run's time went besides the work itself (the benchmark takes pacing out).
struct EmbedRunStats {
    std::uint64_t pause_ms = 0;  // duty-cycle sleeps
    std::uint64_t pace_ms = 0;   // governor pacing after inference
    std::uint64_t phase_wait_ms = 0;
    std::uint64_t infer_ms = 0;  // in the embedding calls: the model's busy time as this run sees it
    std::uint64_t batches = 0;
};

// The thumbnails of one batch before it is decoded: the number made, or an error text.
using ThumbnailStep =
    std::function<Result<std::uint64_t>(std::vector<std::string> paths, const std::function<bool()>& stop)>;

// Waits for the indexing permit (one writer at a time) until `stopped`; `waiting` is called once
// when the permit is held by another run. Nothing when stopped first.
std::optional<core::AsyncMutex::Guard> wait_for_index_permit(const std::function<bool()>& stopped,
                                                             std::chrono::milliseconds poll,
                                                             const std::function<void()>& waiting = {});

// Held while a change of the library (an automatic batch) waits for the permit: a run that gives
// way (the vector backfill) ends after the batch in hand, so the change is taken in within
// seconds instead of behind the whole run; the batch starts that run again when it ends.
class PermitRequest {
public:
    PermitRequest();
    ~PermitRequest();
    PermitRequest(const PermitRequest&) = delete;
    PermitRequest& operator=(const PermitRequest&) = delete;
};
bool permit_requested();

// The batch size when a road sets none.
inline constexpr std::size_t kDefaultIndexBatch = 16;

// How the pipeline runs, whatever the road.
struct PipelineSettings {
    std::function<std::size_t()> batch_size;  // read before every batch; empty: 16
    core::PhaseToken* phase = nullptr;        // take the indexing turn per batch; null: no turns
    bool duty_cycle = false;                  // sleep the background duty share between batches
    bool batch_thread = false;                // embed on the dedicated indexing thread
    bool lookahead = false;                   // prepare the next batches during inference
    ThumbnailStep thumbnails;                 // empty: none made before a batch
    std::chrono::milliseconds room_retry{5000};  // a full disk's write is tried again after this
    BlurScoreInbox* blur_scores = nullptr;    // scores waiting for rows; null: none kept
    EmbedRunStats* stats = nullptr;
};

// One road's plan.
struct PipelinePlan {
    std::vector<std::string> paths;
    BatchJobOptions job;
    bool keep_stopped_batch = false;  // write a batch whose inference ended after a stop
    std::string_view road = "[Embed]";  // the logs' tag
    // A batch written: its paths, its rows and where the next batch starts.
    std::function<void(std::span<const std::string>, std::span<const db::PhotoRecord>, std::size_t next)> on_written;
    // After every batch, written or not (progress), with the failure of the run's last write
    // while it stands (the next batch written clears it), else null; on a full disk also before
    // each new try of the batch at `next`.
    std::function<void(std::size_t next, const Error* write_failed)> after_batch;
};

struct PipelineTally {
    std::uint64_t written = 0;
    std::vector<std::string> failed;   // texts of photos that could not be read or decoded
    std::optional<Error> job_error;    // the indexing thread could not run a batch
    std::uint64_t unwritten = 0;       // photos of batches whose write failed (not for room)
    std::optional<Error> write_error;  // the last such failure
    bool stopped = false;              // ended by a stop before its last batch was done
    std::size_t batch_size = 0;        // as read after the last batch
    std::chrono::steady_clock::time_point began;
};

PipelineTally run_pipeline(db::PhotoLibrary& db, const PipelinePlan& plan, const PipelineSettings& settings,
                           const std::function<bool()>& stopped);

}  // namespace qm::service
