// ocr_worker_owner: the thread that owns one `--ocr-worker` child of the pool: it starts the
// child, does the ready-line handshake, then sends one request line and reads one response line
// per photo, strictly in turn. A stuck child (no response within the limit, or bytes that are
// not UTF-8) is killed and replaced, after a cool-down once three in a row timed out; a child
// that exits or fails its handshake three times in a row is given up; an answer to another
// request's id replaces the child.
#pragma once

#include <filesystem>
#include <memory>

#include "ocr/ocr_worker_pool.hpp"
#include "platform/child_process.hpp"
#include "platform/error.hpp"

namespace qm::ocr {

// A started child and its two pipes.
struct WorkerChild {
    platform::ChildProcess process;
    platform::UniqueFd in;
    std::unique_ptr<platform::LineReader> out;
};

// `respawn`: a replacement, logged as such.
Result<WorkerChild> spawn_worker_child(const fs::path& model_dir, const OcrPoolOptions& options, bool respawn);

// The owner thread's body; returns once the worker has ended (and said so to the pool).
void run_worker_owner(std::shared_ptr<OcrWorkerPool::Worker> worker, WorkerChild child, fs::path model_dir,
                      OcrPoolOptions options);

}  // namespace qm::ocr
