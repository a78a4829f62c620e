// watch_updates: the named changes background work makes to the watch states. Each changes a
// few fields of one state under its lock and publishes the result; fields not named keep their
// value. Keeping them here keeps the status words and the derived fields (the indexing report
// number, thumbnail percentages, the close-prompt number) in one place. None can fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qm::bridge {

// IndexState (full-scan embed task, auto-indexer). All but paused_battery and
// index_state_update raise auto_index_seq by one.
void index_state_started(std::uint64_t batch_size);
void index_state_embedding(std::uint64_t new_count, std::uint64_t current, std::uint64_t total,
                           std::uint64_t thumbs_submitted);
void index_state_skipped_embed(std::uint64_t batch_size, std::uint64_t thumbs_submitted);
void index_state_error(std::string error, std::uint64_t thumbs_submitted);
void index_state_batch_done(std::uint64_t new_count, std::uint64_t thumbs_submitted);
void index_state_paused_battery();
void index_state_update(std::uint64_t db_count);  // db_count, cleared false
void index_state_cleared();                        // a fresh value with cleared true (clear_all_index)

// BackfillState (vector backfill).
void backfill_state_start(std::uint64_t total);
void backfill_state_progress(std::uint64_t done);
void backfill_state_mark_done(std::uint64_t done);
void backfill_state_stopped(std::uint64_t done);
void backfill_state_mark_error();

// OcrBackfillState (text-recognition backfill).
void ocr_backfill_state_start(std::uint64_t done, std::uint64_t total);
void ocr_backfill_state_progress(std::optional<std::string> status);  // the run's end; none removes status
// A run ended done: status "done" with the library's photos processed (`done`) of `total`, as
// its progress counted them.
void ocr_backfill_state_finished(std::uint64_t done, std::uint64_t total);
void ocr_backfill_state_cancelled();
void ocr_backfill_state_error();

// AutoCategorizeState.
void auto_categorize_state_start();
void auto_categorize_state_done(std::uint64_t done, std::uint64_t applied);
void auto_categorize_state_error();

// ThumbnailGenState (thumbnail generation).
struct ThumbnailProgress {
    bool done = false;
    std::uint64_t generated = 0, completed = 0, failed = 0, pending = 0, processing = 0, total = 0;
    float percent = 0;
    double speed_per_sec = 0;
    std::string status;
};
void thumbnail_gen_state_progress(const ThumbnailProgress& p);
void thumbnail_gen_state_done(std::uint64_t thumbnail_count, std::optional<std::uint64_t> library_total);
void thumbnail_gen_state_set(std::uint64_t thumbnail_count);
void thumbnail_gen_state_totals(std::uint64_t thumbnail_count, std::uint64_t library_total);
void thumbnail_gen_state_started(std::uint64_t thumbnail_count);
void thumbnail_gen_state_cancelled();
void thumbnail_gen_state_shutdown();

// ClosePromptState: raises request_id, has_running_tasks = whether a description is given;
// sent at once. Answers the new request_id.
std::uint64_t close_prompt_raise(std::optional<std::string> task_description);

}  // namespace qm::bridge
