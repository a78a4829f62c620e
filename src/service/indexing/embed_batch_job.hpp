// embed_batch_job: the work of one indexing batch between "paths" and "records to write":
// decode (media::decode_batch), light rows stored at once for the decoded photos, one embedding
// call for the whole batch (one call per photo when that fails), the governor's pacing after it,
// and the degenerate-vector rule. Also the per-stage batch timing that the full scan and the
// vector backfill feed and that is logged as averages every 25 batches.
// - Without an embedder the photos become placeholders (512 zeros, has_embedding false) that
//   the vector backfill completes later; so does a photo whose vector is missing or degenerate
//   (not 512 finite values, or a sum of squares of at most 0.001 in single precision).
// - run_on_batch_thread hands a job to the dedicated indexing thread (background priority once,
//   unless QUILLMERE_EMBED_NO_DEGRADE) and waits for it; jobs run one at a time.
// Blocking functions; the timing counters are atomics, safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "db/photo_types.hpp"
#include "media/embed_decode.hpp"
#include "platform/error.hpp"

namespace qm::ml {
class EmbeddingProvider;
}

namespace qm::service {

using Vector = std::vector<float>;
using RgbImage = std::vector<std::uint8_t>;  // 224 × 224 × 3 bytes

// The embedding provider as the batch jobs see it.
struct ImageEmbedder {
    std::function<Result<std::vector<Vector>>(std::span<const RgbImage>)> batch;
    std::function<Result<Vector>(std::span<const std::uint8_t>)> one;  // empty: no per-photo retry
    // Brings the model up (a stopped CLIP worker, an idle-unloaded session) on the calling
    // thread. The tasks call it before handing a batch to the background-priority indexing
    // thread: a worker started from there would keep that priority for good.
    std::function<void()> prepare;
    std::function<std::string()> execution_provider;  // for the run's log; empty: none named
    explicit operator bool() const { return static_cast<bool>(batch); }
};
// Through `provider` (the application's: ml::ai_hub()), which must outlive the embedder.
ImageEmbedder image_embedder(const ml::EmbeddingProvider& provider);

bool usable_embedding(const Vector& v);
// The decoded photo as its row: with the vector when it is usable, else a zero placeholder
// (`vector` null: a light row, no embedding at all).
db::PhotoRecord photo_record(const media::DecodedPhoto& photo, const Vector* vector, bool placeholder = true);
std::vector<db::PhotoRecord> light_records_from_decoded(std::span<const media::DecodedPhoto> photos);

// What a batch job needs besides its paths.
struct BatchJobOptions {
    bool with_thumbnails = false;  // decode an existing thumbnail instead of the photo
    ImageEmbedder embedder;        // empty: placeholders
    std::function<void(std::span<const db::PhotoRecord>)> light_rows;  // empty: none written
    std::function<void()> pace;    // after a successful batch call (governor pacing)
    bool backfill = false;         // only usable vectors become records; "[Backfill]" texts
};

struct DecodedStage {
    std::vector<media::DecodedPhoto> decoded;
    std::vector<std::string> failed;
};
struct BatchOutcome {
    std::vector<db::PhotoRecord> records;  // one per decoded photo, in batch order
    std::vector<std::string> failed;       // texts of the photos that could not be read or decoded
    std::size_t degenerate = 0;
    std::uint64_t pace_ms = 0;             // time spent in `pace`
    std::uint64_t infer_ms = 0;            // time in the embedding calls (pacing not included)
};

// Decode only (the part that may run ahead of the previous batch's inference).
DecodedStage prepare_batch(const std::vector<std::string>& paths, const BatchJobOptions& options);
// Light rows, embedding and pairing; the pixel buffers are released.
BatchOutcome embed_decoded(DecodedStage stage, const BatchJobOptions& options);

// Drops the records whose file is gone by now (deleted while its batch was embedded: the
// removal's purge may have run already, and a row written now would name a file that is gone
// until the next start). Called right before a batch's write; answers how many went.
std::size_t drop_vanished_photos(std::vector<db::PhotoRecord>& records);

// Runs `job` on the indexing thread and waits; an exception thrown by the job becomes an error.
Result<void> run_on_batch_thread(std::function<void()> job);

// Per-stage batch timing (milliseconds). record_batch_timing logs the averages of the last 25
// batches at debug level and empties the counters.
struct EmbedTimings {
    std::atomic<std::uint64_t> decode_ms{0}, meta_ms{0}, infer_ms{0}, thumb_ms{0};
    std::atomic<std::uint64_t> job_ms{0}, write_ms{0}, pause_ms{0}, wall_ms{0};
    std::atomic<std::uint32_t> images{0}, batches{0};
};
EmbedTimings& embed_timings();
void record_batch_timing(std::uint64_t thumb_ms, std::uint32_t images);
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since);

}  // namespace qm::service
