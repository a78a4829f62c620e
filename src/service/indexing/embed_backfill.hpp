// embed_backfill: the vector backfill. Every photo row without a vector (placeholders of
// indexing without a model, degenerate vectors, light rows, rows repaired once per process
// because they claimed a vector that vec.f16 lacks) gets one, newest first, in batches:
// decode, one embedding call (one call per photo when it fails), write the good vectors with
// their rows. Photos that cannot be read, fail to embed or come out degenerate stay pending.
// - Shares the full scan's writer lock, the indexing turn of the phase token, the batch
//   timing and the dedicated indexing thread. A run has its own cancel token (stop_embed
//   reaches it); a stop during a batch still writes that batch.
// - launch_embed_backfill runs one run on a thread of its own and logs its outcome; its state
//   goes to the BackfillState watch.
// run_embed_backfill blocks its thread.
#pragma once

#include <cstdint>
#include <functional>

#include "core/governor/background_phase.hpp"
#include "platform/error.hpp"
#include "records/watch_states.hpp"
#include "service/indexing/embed_batch_job.hpp"
#include "service/indexing/embed_task.hpp"

namespace qm::db {
class PhotoLibrary;
}

namespace qm::service {

enum class BackfillTrigger { download, command, pending_rows, model_changed };

struct BackfillOptions {
    ImageEmbedder embedder;
    std::function<bool()> engine_ready;       // CLIP_ENGINE_READY; empty: ready
    std::function<std::size_t()> batch_size;  // read once per run; empty: 16
    bool with_thumbnails = false;
    std::function<void()> pace;
    core::PhaseToken* phase = nullptr;
    bool batch_thread = false;
};
// The application's wiring around `embeddings` (ml::ai_hub()): governor, phase, indexing thread.
BackfillOptions app_backfill_options(const ml::EmbeddingProvider& embeddings);

// The photos written, or an error text. `progress` sees "正在完善搜索能力 {}/{}" after every
// batch and "搜索能力已就绪（{} 张）" at a normal end. Vectors being made again after a change of
// model are written over their photos' rows; the remaking ends with the first normal end of a
// run that tried every photo still pending.
Result<std::uint64_t> run_embed_backfill(db::PhotoLibrary& db, const BackfillOptions& options,
                                         const std::function<void(const EmbedProgress&)>& progress,
                                         const CancelToken& token);

// Logs only the final value of a run that was not stopped.
void backfill_progress_sink(const EmbedProgress& p);
// One detached run over the shared library with the application's options; `embeddings`
// outlives the run.
void launch_embed_backfill(BackfillTrigger trigger, const ml::EmbeddingProvider& embeddings);

}  // namespace qm::service
