// ocr_worker: the `--ocr-worker DIR` process. It loads the text-recognition engine from DIR,
// writes its ready line ({"ready":true,"error":null}, or false with the reason, then exits),
// and answers each non-blank request line with one response line, strictly in turn. A line
// that is no valid request is answered with the last good request's id. Only protocol lines
// reach the real standard output. The worker ends when its input ends, fails or carries bytes
// that are not UTF-8, after answering the request in hand.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/error.hpp"
#include "records/ocr_worker_lines.hpp"

namespace qm::ocr {

// Request lines longer than this are refused unread by the parent and answered as malformed here.
inline constexpr std::size_t kMaxRequestLine = 1 << 20;

// What a worker serves with; run_ocr_worker binds the in-process engine, tests bind fakes.
// `recognise` may throw: a throw answers that one request with "OCR 任务被取消: {}".
struct OcrWorkerEngine {
    std::function<Result<void>()> start;  // the readiness step
    std::function<bool()> ready;          // OCR_READY after it
    std::function<Result<std::vector<TextLine>>(const std::filesystem::path&)> recognise;
};

void serve_ocr_worker(const OcrWorkerEngine& engine, platform::UniqueFd in, platform::UniqueFd out);

// The process entry: marks the process as the OCR worker, ignores SIGPIPE, resets its nice
// value, keeps fd 1 for protocol lines and serves with the engine of `model_dir`.
Result<void> run_ocr_worker(std::string_view model_dir);

}  // namespace qm::ocr
