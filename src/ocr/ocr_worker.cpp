/*
 * Runs a recogniser as a request loop over two descriptors. run_ocr_worker marks the process and
 * supplies the descriptors; serve_ocr_worker prepares the engine, reports readiness and answers
 * requests through write_response. A failure while reading a photo, thrown or returned, becomes
 * the error text of that response, so the loop goes on to the next line.
 */
#include "ocr/ocr_worker.hpp"

#include <unistd.h>

#include <cassert>
#include <exception>

#include "core/worker_stdio.hpp"
#include "ocr/ocr_engine.hpp"

namespace qm::ocr {
namespace {

void write_response(int fd, const WorkerResponse& response) {
    std::string line;
    try {
        line = worker_response_line(response);
    } catch (...) {
        // Building the full line can throw; the fallback needs just the id, so the parent still
        // gets its one line.
        line = worker_response_fallback_line(response.id);
    }
    // One response is one line: the parent reads them in turn, a line for each request.
    assert(!line.empty() && line.find('\n') == line.size() - 1);
    // A parent that stopped reading must not stop the worker: the error is dropped.
    (void)core::write_protocol_line(fd, std::move(line));
}

}  // namespace

void serve_ocr_worker(const TextRecogniser& engine, const std::filesystem::path& model_dir, platform::UniqueFd in,
                      platform::UniqueFd out) {
    Result<void> started = fail_text("[OcrEngine] 初始化任务被取消: panic");
    try {
        started = engine.prepare(model_dir);
    } catch (...) {
        started = fail("[OcrEngine] 初始化任务被取消: {}", exception_text(std::current_exception()));
    }
    WorkerReady ready;
    // ready() decides, not the result of prepare, which can succeed without an engine when the
    // model files are unusable; the model-missing text covers that case.
    ready.ready = engine.ready();
    if (!ready.ready) ready.error = started ? std::string("模型缺失，OCR 降级不可用") : started.error().message;
    if (auto w = core::write_protocol_line(out.get(), worker_ready_line(ready)); !w) return;
    if (!ready.ready) return;

    platform::LineReader reader(std::move(in), 64 * 1024);
    std::string line;
    // Stays 0 until a request parses. After request 7, a malformed line is answered with id 7.
    std::uint64_t last_id = 0;
    while (auto text = core::next_request_line(reader, line)) {
        // A line of exactly 1,048,576 bytes is still parsed; one byte more is refused.
        if (text->size() > kMaxRequestLine) {
            write_response(out.get(), {last_id, false, {}, std::string("OCR 请求解析失败: request line too long")});
            continue;
        }
        auto request = parse_worker_request(*text);
        if (!request) {
            write_response(out.get(), {last_id, false, {}, "OCR 请求解析失败: " + request.error().message});
            continue;
        }
        last_id = request->id;
        WorkerResponse response{request->id, false, {}, std::nullopt};
        const std::uint64_t answering = request->id;
        try {
            auto lines = engine.recognise(request->path);
            if (lines) {
                response.ok = true;
                response.lines = std::move(*lines);
            } else {
                response.error = std::move(lines.error().message);
            }
        } catch (...) {
            response.error = "OCR 任务被取消: " + exception_text(std::current_exception());
        }
        // A request is answered under its own id, whatever the engine did.
        assert(response.id == answering);
        write_response(out.get(), response);
    }
}

Result<void> run_ocr_worker(std::string_view model_dir) {
    // Set before the engine is used, because the same engine object loads its models only in a
    // process marked as a worker.
    ocr_worker_process().store(true);
    auto out = core::enter_worker_process();
    if (!out) return {};
    serve_ocr_worker(in_process_ocr(), std::filesystem::path(model_dir), platform::UniqueFd(STDIN_FILENO),
                     std::move(*out));
    return {};
}

}  // namespace qm::ocr
