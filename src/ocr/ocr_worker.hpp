// ocr_worker: the `--ocr-worker DIR` process. It loads the text-recognition engine from DIR,
// writes its ready line ({"ready":true,"error":null}, or false with the reason, then exits),
// and answers each non-blank request line with one response line, strictly in turn. A line
// that is no valid request is answered with the last good request's id. Only protocol lines
// reach the real standard output. The worker ends when its input ends, fails or carries bytes
// that are not UTF-8, after answering the request in hand.
#pragma once

#include <filesystem>
#include <string_view>

#include "ocr/text_recogniser.hpp"
#include "platform/child_process.hpp"
#include "platform/error.hpp"

namespace qm::ocr {

// Request lines longer than this are refused unread by the parent and answered as malformed here.
inline constexpr std::size_t kMaxRequestLine = 1 << 20;

// Serves with `engine` (run_ocr_worker: the engine in this process; tests: fakes): its
// readiness step on `model_dir`, then its ready() for the ready line. A throw from prepare is
// a failed start ("[OcrEngine] 初始化任务被取消: {}"); one from recognise answers that one
// request with "OCR 任务被取消: {}".
void serve_ocr_worker(const TextRecogniser& engine, const std::filesystem::path& model_dir, platform::UniqueFd in,
                      platform::UniqueFd out);

// The process entry: marks the process as the OCR worker, readies it as a worker child
// (core/worker_stdio) and serves with the engine of `model_dir`.
Result<void> run_ocr_worker(std::string_view model_dir);

}  // namespace qm::ocr
