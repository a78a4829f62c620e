// pipeline_stops: when one run of the indexing pipeline (batch_pipeline) goes on, holds or ends,
// each rule decided here once, apart from the loop that follows it.
// - Before a batch: the end of the paths ends the run as done; a stop ends it as stopped.
// - After a batch's inference: a batch the indexing thread could not run ends the run; a stop
//   drops the batch, or writes it first when the road keeps stopped work; else it is written.
// - A write: a full disk (no_space) holds the run at its batch until there is room; any other
//   failure counts the batch as not written and the run goes on.
// - The wait for room ends early, and the run with it, when the run is stopped.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "platform/error.hpp"

namespace qm::service {

enum class BeforeBatch { run, done, stopped };
// `stopped` is asked only while paths are left.
BeforeBatch before_batch(std::size_t next, std::size_t total, const std::function<bool()>& stopped);

enum class AfterInference {
    write,             // write it and go on
    write_then_stop,   // a stopped run whose road keeps the work done
    drop_then_stop,    // a stopped run: neither written nor counted
    job_failed,        // the indexing thread could not run the batch: the run ends
};
AfterInference after_inference(bool batch_ran, bool stopped, bool keep_stopped_batch);

enum class WriteVerdict {
    written,
    wait_for_room,  // the disk is full: the same batch is tried again once there is room
    not_written,    // counted as not written; the run goes on
};
WriteVerdict judge_write(const std::optional<Error>& failed);

// Waits `retry` in short naps so that a stop ends it at once: false when stopped.
bool wait_for_room(std::chrono::milliseconds retry, const std::function<bool()>& stopped);

}  // namespace qm::service
