#include "ocr/ocr_worker.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <exception>

#include "core/unicode_text.hpp"
#include "ml/worker/clip_worker.hpp"
#include "ocr/ocr_engine.hpp"
#include "records/json_writer.hpp"

namespace qm::ocr {
namespace {

void write_response(int fd, const WorkerResponse& response) {
    std::string line;
    try {
        line = worker_response_line(response);
    } catch (...) {
        line = worker_response_fallback_line(response.id);
    }
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    // A parent that stopped reading must not stop the worker: the error is dropped.
    (void)platform::write_all(fd, line);
}

std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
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
    ready.ready = engine.ready();
    if (!ready.ready) ready.error = started ? std::string("模型缺失，OCR 降级不可用") : started.error().message;
    std::string ready_line = worker_ready_line(ready);
    if (ready_line.empty() || ready_line.back() != '\n') ready_line.push_back('\n');
    if (auto w = platform::write_all(out.get(), ready_line); !w) return;
    if (!ready.ready) return;

    platform::LineReader reader(std::move(in), 64 * 1024);
    std::string line;
    std::uint64_t last_id = 0;
    while (true) {
        auto r = reader.read_line(line);
        if (!r || *r != platform::LineReader::Status::line) break;
        if (!json::is_valid_utf8(line)) break;
        const std::string_view text = core::trim_unicode_whitespace(line);
        if (text.empty()) continue;
        if (text.size() > kMaxRequestLine) {
            write_response(out.get(), {last_id, false, {}, std::string("OCR 请求解析失败: request line too long")});
            continue;
        }
        auto request = parse_worker_request(text);
        if (!request) {
            write_response(out.get(), {last_id, false, {}, "OCR 请求解析失败: " + request.error().message});
            continue;
        }
        last_id = request->id;
        WorkerResponse response{request->id, false, {}, std::nullopt};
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
        write_response(out.get(), response);
    }
}

Result<void> run_ocr_worker(std::string_view model_dir) {
    ocr_worker_process().store(true);
    platform::ignore_sigpipe();
    // A child inherits the nice value of the thread that spawned it; ask for normal priority,
    // which fails harmlessly when not allowed.
    (void)::setpriority(PRIO_PROCESS, 0, 0);
    auto out = ml::reserve_stdout_for_protocol();
    if (!out) return {};
    serve_ocr_worker(in_process_ocr(), std::filesystem::path(model_dir), platform::UniqueFd(STDIN_FILENO),
                     std::move(*out));
    return {};
}

}  // namespace qm::ocr
