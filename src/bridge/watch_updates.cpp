/*
 * Turns reports from background work into edits of the watch states. Each function fetches its
 * watch from the catalogue and, except for index_state_cleared, passes update a lambda that edits
 * the stored value in place, so the fields of one report change together and no reader gets half
 * of it. The lambdas capture arguments by reference, which relies on update running them before it
 * returns. Events may be throttled, so a quick series of reports can reach the UI as its last
 * state only.
 */
#include "bridge/watch_updates.hpp"

#include <algorithm>

#include "bridge/watch_catalogue.hpp"

namespace qm::bridge {

// Clears the counts and error of the previous batch, while db_count and cleared stay. The raised
// sequence number makes two reports with equal figures still differ.
void index_state_started(std::uint64_t batch_size) {
    index_state_watch().update([&](IndexState& s) {
        ++s.auto_index_seq;
        s.auto_index_status = AutoIndexStatus::started;
        s.auto_index_batch_size = batch_size;
        s.auto_index_new_count = 0;
        s.auto_index_current = 0;
        s.auto_index_total = 0;
        s.auto_index_thumb_submitted = 0;
        s.auto_index_last_error.reset();
    });
}

void index_state_embedding(std::uint64_t new_count, std::uint64_t current, std::uint64_t total,
                           std::uint64_t thumbs_submitted) {
    index_state_watch().update([&](IndexState& s) {
        ++s.auto_index_seq;
        s.auto_index_status = AutoIndexStatus::embedding;
        s.auto_index_new_count = new_count;
        s.auto_index_current = current;
        s.auto_index_total = total;
        s.auto_index_thumb_submitted = thumbs_submitted;
    });
}

// auto_index_current and auto_index_total are not touched, so they still show what the last
// started or embedding report left there.
void index_state_skipped_embed(std::uint64_t batch_size, std::uint64_t thumbs_submitted) {
    index_state_watch().update([&](IndexState& s) {
        ++s.auto_index_seq;
        s.auto_index_status = AutoIndexStatus::skipped_embed;
        s.auto_index_new_count = 0;
        s.auto_index_thumb_submitted = thumbs_submitted;
        s.auto_index_batch_size = batch_size;
    });
}

// The batch counts stay as they were when the error came. The error text itself lasts through
// later embedding, skipped and paused reports, until a started or done report or a clear removes
// it.
void index_state_error(std::string error, std::uint64_t thumbs_submitted) {
    index_state_watch().update([&](IndexState& s) {
        ++s.auto_index_seq;
        s.auto_index_status = AutoIndexStatus::error;
        s.auto_index_last_error = std::move(error);
        s.auto_index_thumb_submitted = thumbs_submitted;
    });
}

void index_state_batch_done(std::uint64_t new_count, std::uint64_t thumbs_submitted) {
    index_state_watch().update([&](IndexState& s) {
        ++s.auto_index_seq;
        s.auto_index_status = AutoIndexStatus::done;
        s.auto_index_new_count = new_count;
        s.auto_index_thumb_submitted = thumbs_submitted;
        s.auto_index_last_error.reset();
    });
}

// Only the status word changes, so the figures of the last batch stay visible during the pause.
void index_state_paused_battery() {
    index_state_watch().update([](IndexState& s) { s.auto_index_status = AutoIndexStatus::paused_battery; });
}

// A new count also ends the cleared mark that index_state_cleared sets.
void index_state_update(std::uint64_t db_count) {
    index_state_watch().update([&](IndexState& s) {
        s.db_count = db_count;
        s.cleared = false;
    });
}

// Replaces the whole value instead of editing it, so auto_index_seq goes back to its default along
// with the counts; a reader can't count on the number only growing.
void index_state_cleared() {
    IndexState fresh;
    fresh.cleared = true;
    index_state_watch().set(fresh);
}

void backfill_state_start(std::uint64_t total) {
    backfill_state_watch().update([&](BackfillState& s) {
        s.running = true;
        s.done = 0;
        s.total = total;
        s.status = "running";
    });
}

// Leaves running, total and status alone, so it relies on backfill_state_start having set them for
// this run.
void backfill_state_progress(std::uint64_t done) {
    backfill_state_watch().update([&](BackfillState& s) { s.done = done; });
}

void backfill_state_mark_done(std::uint64_t done) {
    backfill_state_watch().update([&](BackfillState& s) {
        s.running = false;
        s.done = done;
        s.status = "done";
    });
}

void backfill_state_stopped(std::uint64_t done) {
    backfill_state_watch().update([&](BackfillState& s) {
        s.running = false;
        s.done = done;
        s.status = "stopped";
    });
}

// Takes no count: done and total keep the last reported figures, which show how far the run got.
void backfill_state_mark_error() {
    backfill_state_watch().update([](BackfillState& s) {
        s.running = false;
        s.status = "error";
    });
}

// Unlike backfill_state_start, this takes done from the caller, so a run can begin part-way, say
// at 40 of 100.
void ocr_backfill_state_start(std::uint64_t done, std::uint64_t total) {
    ocr_backfill_state_watch().update([&](OcrBackfillState& s) {
        s.running = true;
        s.done = done;
        s.total = total;
        s.status = "running";
    });
}

// Sets running to false whatever the status says, so it must not be used for a step in the middle
// of a run. done and total keep their values.
void ocr_backfill_state_progress(std::optional<std::string> status) {
    ocr_backfill_state_watch().update([&](OcrBackfillState& s) {
        s.running = false;
        s.status = std::move(status);
    });
}

void ocr_backfill_state_finished(std::uint64_t done, std::uint64_t total) {
    ocr_backfill_state_watch().update([&](OcrBackfillState& s) {
        s.running = false;
        s.done = done;
        s.total = total;
        s.status = "done";
    });
}

void ocr_backfill_state_cancelled() {
    ocr_backfill_state_watch().update([](OcrBackfillState& s) {
        s.running = false;
        s.status = "cancelled";
    });
}

void ocr_backfill_state_error() {
    ocr_backfill_state_watch().update([](OcrBackfillState& s) {
        s.running = false;
        s.status = "error";
    });
}

// done and applied still hold the previous run's results until auto_categorize_state_done replaces
// them.
void auto_categorize_state_start() {
    auto_categorize_state_watch().update([](AutoCategorizeState& s) {
        s.running = true;
        s.status = "running";
    });
}

void auto_categorize_state_done(std::uint64_t done, std::uint64_t applied) {
    auto_categorize_state_watch().update([&](AutoCategorizeState& s) {
        s.running = false;
        s.done = done;
        s.applied = applied;
        s.status = "done";
    });
}

void auto_categorize_state_error() {
    auto_categorize_state_watch().update([](AutoCategorizeState& s) {
        s.running = false;
        s.status = "error";
    });
}

// Copies a full report, with running as the opposite of done, and the report's total also becomes
// total_photos, which thumbnail_gen_state_set later divides by.
void thumbnail_gen_state_progress(const ThumbnailProgress& p) {
    thumbnail_gen_state_watch().update([&](ThumbnailGenState& s) {
        s.running = !p.done;
        s.generated = p.generated;
        s.completed = p.completed;
        s.failed = p.failed;
        s.pending = p.pending;
        s.processing = p.processing;
        s.total = p.total;
        s.total_photos = p.total;
        // The count can only rise here: with 500 stored, a run reporting 20 generated leaves 500,
        // and one reporting 520 raises it.
        s.thumbnail_count = std::max(s.thumbnail_count, p.generated);
        s.percent = p.percent;
        s.speed_per_sec = p.speed_per_sec;
        s.status = p.status;
        s.done = p.done;
    });
}

// Sets the final count and, if the library's size is known, derives the other figures from it.
// Without a size only thumbnail_count changes.
void thumbnail_gen_state_done(std::uint64_t count, std::optional<std::uint64_t> library_total) {
    thumbnail_gen_state_watch().update([&](ThumbnailGenState& s) {
        s.thumbnail_count = count;
        if (!library_total) return;
        const std::uint64_t t = *library_total;
        s.total_photos = t;
        // An empty library counts as complete. It is kept apart from the last case so that
        // generated and completed become 0 even when count is not.
        if (t == 0) {
            s.done = true;
            s.percent = 100;
            s.total = 0;
            s.generated = 0;
            s.completed = 0;
            s.status = "done";
        } else if (count < t) {
            s.done = false;
            // Worked out in double and narrowed at the end: 30 thumbnails for 120 photos give 25
            // percent, with done false and the status emptied.
            s.percent = static_cast<float>(static_cast<double>(count) / static_cast<double>(t) * 100.0);
            s.total = t;
            s.generated = count;
            s.completed = count;
            s.status.clear();
        } else {
            s.done = true;
            s.percent = 100;
            s.total = t;
            s.generated = count;
            s.completed = count;
            s.status = "done";
        }
    });
}

// Recomputes the percentage only between runs, because during a run the progress reports bring
// their own. The check for a positive total also prevents a division by zero.
void thumbnail_gen_state_set(std::uint64_t count) {
    thumbnail_gen_state_watch().update([&](ThumbnailGenState& s) {
        s.thumbnail_count = count;
        if (!s.running && s.total_photos > 0) {
            const double pct = static_cast<double>(count) / static_cast<double>(s.total_photos) * 100.0;
            // The count may exceed the library: 130 thumbnails for 120 photos would give about
            // 108, so it is capped at 100.
            s.percent = static_cast<float>(std::min(pct, 100.0));
        }
    });
}

// A library_total of 0 means no new size and keeps the known one. The percentage is not recomputed
// here.
void thumbnail_gen_state_totals(std::uint64_t count, std::uint64_t library_total) {
    thumbnail_gen_state_watch().update([&](ThumbnailGenState& s) {
        s.thumbnail_count = count;
        if (library_total > 0) s.total_photos = library_total;
    });
}

// Leaves running alone; it turns true with the first progress report that is not done.
void thumbnail_gen_state_started(std::uint64_t count) {
    thumbnail_gen_state_watch().update([&](ThumbnailGenState& s) { s.thumbnail_count = count; });
}

// Keeps the counts and percentage where the run stopped.
void thumbnail_gen_state_cancelled() {
    thumbnail_gen_state_watch().update([](ThumbnailGenState& s) {
        s.running = false;
        s.status = "cancelled";
    });
}

void thumbnail_gen_state_shutdown() {
    thumbnail_gen_state_watch().update([](ThumbnailGenState& s) {
        s.running = false;
        s.status = "shutdown";
    });
}

// The new number and its description are stored in one update, so an event can't pair one
// request's number with another's text.
std::uint64_t close_prompt_raise(std::optional<std::string> task_description) {
    std::uint64_t id = 0;
    close_prompt_watch().update([&](ClosePromptState& s) {
        ++s.request_id;
        s.has_running_tasks = task_description.has_value();
        s.task_description = std::move(task_description);
        // Copied out inside the update: with 4 stored this call answers 5, even if another thread
        // raises 6 before it returns.
        id = s.request_id;
    });
    return id;
}

}  // namespace qm::bridge
