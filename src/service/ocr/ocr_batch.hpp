// ocr_batch: one batch of the text-recognition backfill: the photos without stored text it takes
// up, read through a photo flight, and what they said stored (one write for a batch of its own,
// photo by photo within a run, whose progress then moves with each photo). A run's batches carry
// a RunTrack from one to the next, so the library is counted once and each batch's selection
// starts past the last one's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/error.hpp"
#include "service/ocr/ocr_backfill.hpp"

namespace qm::service::ocr_parts {

// What a run carries from one batch to the next. Counting the library's photos with text, or
// finding the first photo without, reads every photo the run has already done: at 200,000
// photos that is a tenth of a second of the database's lock, twice per batch of 50. So a run
// counts once, then adds what its own writes changed for as long as nothing else has written,
// and takes up each batch's photos past the last ones it selected.
struct RunTrack {
    // Photos not read earlier in the run (a worker failed, the file was not there), not
    // selected again; each batch adds its own such photos.
    std::set<std::string> passed_over;
    std::string after;  // the last photo selected; empty: the pass starts at the first photo
    std::optional<OcrBatchProgress> counts;  // true while the write stamp is still `stamp`
    std::int64_t stamp = 0;
    // Whether the run has shown itself running: only a run that reads photos does, so a start
    // that finds nothing to read (every start-up, an empty library) tells nothing.
    bool announced = false;
    std::uint64_t with_text = 0;  // photos the run stored text for
    std::chrono::steady_clock::time_point recounted{};  // the last count afresh for the progress
};

// One batch; `run` is the run's (null for a batch of its own). `selected`: the photos the
// batch took up.
Result<OcrBatchProgress> backfill_batch(std::size_t batch_size, RunTrack* run, std::size_t* selected);

}  // namespace qm::service::ocr_parts
