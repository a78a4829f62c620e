/*
 * Converts worker records to newline-terminated JSON and back through the schema declared beside
 * each struct; only the fallback line is formatted by hand, from the id alone.
 */
#include "records/ocr_worker_lines.hpp"

#include <fmt/format.h>

namespace qm {

std::string worker_request_line(const WorkerRequest& request) { return json::to_text(request) + "\n"; }
std::string worker_ready_line(const WorkerReady& ready) { return json::to_text(ready) + "\n"; }
std::string worker_response_line(const WorkerResponse& response) { return json::to_text(response) + "\n"; }

std::string worker_response_fallback_line(std::uint64_t id) {
    // Doubled braces print as single ones, so id 7 starts the line {"id":7,"ok":false; `lines` can
    // be absent since readers default it to empty.
    return fmt::format("{{\"id\":{},\"ok\":false,\"error\":\"序列化失败\"}}\n", id);
}

Result<WorkerRequest> parse_worker_request(std::string_view line) { return json::parse<WorkerRequest>(line); }
Result<WorkerReady> parse_worker_ready(std::string_view line) { return json::parse<WorkerReady>(line); }
Result<WorkerResponse> parse_worker_response(std::string_view line) { return json::parse<WorkerResponse>(line); }

// Adds no newline, unlike the worker lines.
std::string serialize_ocr_lines(const std::vector<TextLine>& lines) { return json::to_text(lines); }

}  // namespace qm
