// embed_task: the full scan that turns every photo of the source folders that the library does
// not hold yet into a photo row with its CLIP vector, batch by batch, with progress values and
// an embed checkpoint that lets a stopped or killed run resume.
// - A run has its own cancel token; stop_embed cancels every run in progress (full scan and
//   vector backfill), so a stop never leaks into a later run. Two runs never write at once
//   (the embed task lock).
// - Per batch: the indexing turn of the phase token, the batch's thumbnails through the task
//   queue, decode, light rows, one embedding call, one write, the duty-cycle pause. The next
//   few batches' thumbnails and decode run while the current batch is embedded.
// - Only batches whose rows were written go into the checkpoint. Discovery lists a file once
//   per route; a path found twice (nested source folders) is one photo and is indexed once.
// - Unreadable or undecodable photos are counted as failed with a logged reason; the run goes on.
// - A full disk holds the run at the batch it could not write: the progress carries the error
//   while it waits, and the batch is written once there is room. A write that fails otherwise
//   leaves its photos out, and the run ends in an error naming how many ("{} 张照片未能写入").
// - Without an embedder (model not installed) photos are stored as placeholders for the vector
//   backfill; so is a photo whose vector is degenerate.
// - The blur scores of a batch's thumbnails come before the batch's rows: they wait in the
//   options' BlurScoreInbox and are stored right after the rows are written.
// run_embed_task blocks its thread; call it from a blocking job, never on a runtime thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/governor/background_phase.hpp"
#include "db/photo_types.hpp"
#include "platform/error.hpp"
#include "records/app_config_record.hpp"
#include "records/watch_states.hpp"
#include "service/indexing/batch_pipeline.hpp"
#include "service/indexing/blur_scores.hpp"
#include "service/indexing/embed_batch_job.hpp"
#include "service/library/embed_checkpoint.hpp"
#include "service/library/folders/photo_discovery.hpp"

namespace qm::db {
class PhotoLibrary;
}

namespace qm::service {

using CancelToken = std::shared_ptr<std::atomic<bool>>;
using ProgressSink = std::function<void(const EmbedProgress&)>;

// Sets every registered run's token (stop_embed, the graceful exit); false when none runs.
bool request_embed_stop();
// Makes `token` one that request_embed_stop reaches while the scope lives (run_embed_task opens
// one; a command that waits before its run opens its own around the wait).
class EmbedRunScope {
public:
    explicit EmbedRunScope(CancelToken token);
    ~EmbedRunScope();
    EmbedRunScope(const EmbedRunScope&) = delete;
    EmbedRunScope& operator=(const EmbedRunScope&) = delete;

private:
    CancelToken token_;
};

struct EmbedTaskOptions {
    std::vector<std::string> folders;
    ExcludedSubdirs excluded;
    std::filesystem::path checkpoint;
    ImageEmbedder embedder;                      // empty: placeholder indexing
    bool with_thumbnails = false;                // decode existing thumbnails instead of photos
    std::function<void(std::span<const db::PhotoRecord>)> light_rows;
    std::function<void()> pace;                  // after each batch's inference
    std::function<void(std::uint64_t)> on_db_count;  // the library count after writes
    // How the pipeline runs the full scan (batch size, phase turns, duty cycle, indexing thread,
    // look-ahead, the thumbnails before a batch, the blur scores' inbox, the stats).
    PipelineSettings pipeline{.lookahead = true};
};

// The application's wiring: folders and exclusions from the settings, the checkpoint in the data
// folder, the thumbnail queue, light rows through the library facade, the governor, the phase token, the
// duty cycle, the indexing thread and the IndexState watch. The embedder is the caller's.
EmbedTaskOptions app_embed_options(const AppConfig& config);

// The checkpoint's header line: "# dirs:" and the folder texts joined by U+001F.
std::string checkpoint_header(const std::vector<std::string>& folders);
// The paths of a checkpoint whose header matches the folders; a mismatching file is removed.
std::unordered_set<std::string> load_embed_checkpoint(const std::filesystem::path& path,
                                                      const std::vector<std::string>& folders);

// The number of photos added, or an error text. `token` is the run's own stop request.
Result<std::uint64_t> run_embed_task(db::PhotoLibrary& db, const EmbedTaskOptions& options, const ProgressSink& sink,
                                     const CancelToken& token);

}  // namespace qm::service
