// ocr_worker_lines: the JSON lines between the application and its text-recognition workers,
// one record per line (the CLIP worker's lines live in ml/worker/clip_worker_protocol).
//   request   parent -> worker:  {"id":N,"path":…}
//   ready     worker -> parent:  {"ready":…,"error":…}, the worker's first line
//   response  worker -> parent:  {"id":N,"ok":…,"lines":[{"text":…,"confidence":…}],"error":…}
// Writers give compact JSON in declared order plus "\n"; absent errors are null, confidence is
// its shortest float32 text (null when not finite). Readers take one line (whitespace around
// the value only), members in any order or the array of values; `id`, `ok`, `ready`, `path`,
// `text` and `confidence` are required, `lines` defaults to empty, `error` to absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_codec.hpp"

namespace qm {

// One recognised line; also the element of get_photo_texts and extract_ocr_on_demand.
struct TextLine {
    std::string text;
    float confidence = 0;
    bool operator==(const TextLine&) const = default;
};

struct WorkerRequest {
    std::uint64_t id = 0;
    std::string path;
    bool operator==(const WorkerRequest&) const = default;
};

struct WorkerReady {
    bool ready = false;
    std::optional<std::string> error;
    bool operator==(const WorkerReady&) const = default;
};

struct WorkerResponse {
    std::uint64_t id = 0;
    bool ok = false;
    std::vector<TextLine> lines;
    std::optional<std::string> error;
    bool operator==(const WorkerResponse&) const = default;
};

inline const auto& json_schema(json::Tag<TextLine>) {
    static const auto s = json::record("TextLine", json::required("text", &TextLine::text),
                                       json::required("confidence", &TextLine::confidence));
    return s;
}

inline const auto& json_schema(json::Tag<WorkerRequest>) {
    static const auto s = json::record("WorkerRequest", json::required("id", &WorkerRequest::id),
                                       json::required("path", &WorkerRequest::path));
    return s;
}

inline const auto& json_schema(json::Tag<WorkerReady>) {
    static const auto s = json::record("WorkerReady", json::required("ready", &WorkerReady::ready),
                                       json::field("error", &WorkerReady::error));
    return s;
}

inline const auto& json_schema(json::Tag<WorkerResponse>) {
    using S = WorkerResponse;
    static const auto s = json::record("WorkerResponse", json::required("id", &S::id), json::required("ok", &S::ok),
                                       json::field("lines", &S::lines), json::field("error", &S::error));
    return s;
}

std::string worker_request_line(const WorkerRequest& request);
std::string worker_ready_line(const WorkerReady& ready);
std::string worker_response_line(const WorkerResponse& response);
// The line a worker sends when it cannot write its response; a valid failed response.
std::string worker_response_fallback_line(std::uint64_t id);

Result<WorkerRequest> parse_worker_request(std::string_view line);
Result<WorkerReady> parse_worker_ready(std::string_view line);
Result<WorkerResponse> parse_worker_response(std::string_view line);

// The `lines` list as compact text: [{"text":…,"confidence":…},…].
std::string serialize_ocr_lines(const std::vector<TextLine>& lines);

}  // namespace qm
