// ocr_backfill: the whole-library text-recognition backfill. A run repeats batches of 50
// photos without stored text until none is left, the user cancels, or a batch makes no
// progress; it waits while another application is full screen, takes the OCR turn of the
// phase token, waits for the user to be idle and paces itself by the governor. A batch starts
// the process's text recogniser (ocr::text_recogniser(): the worker pool) and has it read up to
// ocr_concurrency_target() photos at once (each within 30 s of being sent) and stops waiting after 90 s without a completion; a batch of its own writes all results
// in one call, a run's batch stores each photo as it is read, so its progress moves photo by
// photo. A photo is stored as read (one empty line when it has no text or its file fails); a worker
// failure (time-out, exit, closed channel) stores nothing: the photo is passed over for the rest
// of the run and tried again by the next one. A failed read of a file that is not there stores
// nothing either, and no later run or batch reads the photo again until its file is back.
// A run counts the library once and then keeps the count by its own writes for as long as no
// other writer has written, and takes up each batch's photos past its last ones, so a batch's
// reads do not grow with the photos already done.
// A run that leaves nothing to do then forgets the text of photos outside the library's folders.
// Progress goes to the OcrBackfillState watch from a run that reads photos; every run that ends
// done publishes its end there (running false, status "done", the library's photos processed of
// its total), one that found nothing to read too. The end notice is its own event,
// "ocr-backfill-done" {photos_with_text}: sent once at the end of a run that found text in some
// photo, or of one the user started, whatever it found. At most one run at a time; safe from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ocr/text_recogniser.hpp"
#include "platform/error.hpp"
#include "records/command_results.hpp"
#include "records/json_codec.hpp"
#include "records/ocr_worker_lines.hpp"

namespace qm::service {

struct OcrBatchProgress {
    std::uint64_t processed = 0;  // library photos with stored text
    std::uint64_t total = 0;      // library photos
    std::uint64_t remaining = 0;
    bool operator==(const OcrBatchProgress&) const = default;
};

inline const auto& json_schema(json::Tag<OcrBatchProgress>) {
    using S = OcrBatchProgress;
    static const auto s = json::record("OcrBatchProgress", json::required("processed", &S::processed),
                                       json::required("total", &S::total), json::required("remaining", &S::remaining));
    return s;
}

struct OcrBackfillLimits {
    std::chrono::milliseconds photo_timeout{30'000};
    std::chrono::milliseconds stall{90'000};
    std::chrono::milliseconds fullscreen_wait{5'000};
    std::chrono::milliseconds phase_retry{2'000};
    std::chrono::milliseconds user_idle_wait{20'000};
    // How often at most a run counts the library afresh for its progress once another writer
    // wrote beside it (a count reads every photo done).
    std::chrono::milliseconds recount{2'000};
};
void set_ocr_backfill_limits(const OcrBackfillLimits& limits);
// The pool's and the backfill's waits cut to what a loaded test machine still meets with real
// recognitions (handshake 60 s, response 30 s, photo 20 s, stall 45 s); test builds only.
void use_test_build_ocr_limits();

// What runs when a run ends (the idle thumbnail fill-in); until it is wired, a log line.
void set_ocr_backfill_end_hook(std::function<void()> hook);
// The library's source folders, read when a run has found nothing left to do: the text of
// photos gone from the library and from every source folder is forgotten then
// (forget_texts_outside_source_folders). Default: config.json's folders; an error forgets nothing.
using OcrSourceFolders = std::function<Result<std::vector<std::string>>()>;
void set_ocr_source_folders(OcrSourceFolders folders);

// Who started a run: the user's start always ends with the notice.
enum class OcrPassStart { automatic, user };

Result<OcrBatchProgress> ocr_backfill_batch(std::size_t batch_size);
Result<void> ocr_backfill_library(OcrPassStart start = OcrPassStart::automatic);
void start_ocr_backfill(OcrPassStart start = OcrPassStart::automatic);  // a detached run; its error is logged
void cancel_ocr_backfill();  // the current batch and the run; logged only when one runs
bool ocr_backfill_running();
// The application's exit, without blocking: runs and batches stop starting photos and leave
// their waits, no run starts any more, and the worker pools stop (ocr::stop_ocr_worker_pools).
void stop_ocr_backfill_for_exit();
// A run, a batch, a photo thread or a pool's owner thread still running (the exit's busy probe).
bool ocr_backfill_busy();

Result<OcrBatchProgress> ocr_counts();  // "DB 未初始化" before the library opens
// Whether text recognition is usable now: the readiness step passed and the model files are
// still in `model_dir`.
bool ocr_available(const ocr::TextRecogniser& recogniser, const std::filesystem::path& model_dir);
Result<OcrStatus> ocr_status();          // get_ocr_status: the counts and ocr_available

}  // namespace qm::service
