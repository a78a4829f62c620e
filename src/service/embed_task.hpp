// embed_task: the full scan that turns every photo of the source folders that the library does
// not hold yet into a photo row with its CLIP vector, batch by batch, with progress values and
// an embed checkpoint that lets a stopped or killed run resume.
// - A run has its own cancel token (stop_embed cancels the running one), so a stop never leaks
//   into a later run. Two runs never write at once (the embed task lock).
// - Only batches whose rows were written go into the checkpoint; a photo listed through two
//   source folders is indexed once (discovery de-duplicates by file identity).
// - Unreadable or undecodable photos are counted as failed with a logged reason; the run goes on.
// - Without an embedder (model not installed) photos are stored as placeholders: 512 zeros and
//   has_embedding false, which the vector backfill completes later. A degenerate vector (not 512
//   finite values, or a sum of squares of at most 0.001) is stored the same way.
// run_embed_task blocks its thread; call it from a blocking job.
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

#include "core/background_phase.hpp"
#include "db/photo_types.hpp"
#include "media/embed_decode.hpp"
#include "platform/error.hpp"
#include "records/watch_states.hpp"
#include "service/photo_discovery.hpp"

namespace qm::db {
class VectorDb;
}

namespace qm::service {

using CancelToken = std::shared_ptr<std::atomic<bool>>;
using ProgressSink = std::function<void(const EmbedProgress&)>;
// 150,528-byte RGB images in, one vector per image out (or a failure for the whole batch).
using ImageEmbedder = std::function<Result<std::vector<std::vector<float>>>(std::span<const std::vector<std::uint8_t>>)>;

// The cancel token of the run in progress, if any (stop_embed); a new run installs its own.
CancelToken current_embed_token();
// Sets the running run's token; false when no run is in progress.
bool request_embed_stop();
// Makes `token` the one stop_embed reaches while the scope lives (run_embed_task opens one; a
// command that waits before the run may open its own around the wait).
class EmbedRunScope {
public:
    explicit EmbedRunScope(CancelToken token);
    ~EmbedRunScope();
    EmbedRunScope(const EmbedRunScope&) = delete;
    EmbedRunScope& operator=(const EmbedRunScope&) = delete;

private:
    CancelToken previous_;
};

struct EmbedTaskOptions {
    std::vector<std::string> folders;
    ExcludedSubdirs excluded;
    std::filesystem::path checkpoint;
    ImageEmbedder embedder;                      // empty: placeholder indexing
    std::function<std::size_t()> batch_size;     // empty: 16
    bool with_thumbnails = false;                // decode existing thumbnails instead of photos
    core::PhaseToken* phase = nullptr;           // take the indexing turn per batch; null: no turns
    bool duty_cycle = false;                     // sleep the background duty share between batches
};

// The checkpoint's header line: "# dirs:" and the folder texts joined by U+001F.
std::string checkpoint_header(const std::vector<std::string>& folders);
// The paths of a checkpoint whose header matches the folders; a mismatching file is removed.
std::unordered_set<std::string> load_embed_checkpoint(const std::filesystem::path& path,
                                                      const std::vector<std::string>& folders);
void append_embed_checkpoint(const std::filesystem::path& path, std::span<const std::string> lines);

// A decoded photo as its row; the embedding only when it is usable.
db::PhotoRecord photo_record(const media::DecodedPhoto& photo, const std::vector<float>* embedding);
bool usable_embedding(const std::vector<float>& v);

// The number of photos added, or an error text. `token` is the run's own stop request.
Result<std::uint64_t> run_embed_task(db::VectorDb& db, const EmbedTaskOptions& options, const ProgressSink& sink,
                                     const CancelToken& token);

}  // namespace qm::service
