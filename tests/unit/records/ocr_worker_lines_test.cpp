/*
 * Pins the exact JSON text of the records exchanged with a worker, one record per line, and how
 * that text is parsed back. The first test renders structs and compares them with literal text.
 * The second feeds text to the parsers and compares the record written out again, or the error
 * message. Both are tables of input, expected text and a note, so a new case is one more row.
 */
#include "records/ocr_worker_lines.hpp"

#include <limits>

#include "unit/records/read_case.hpp"
#include "unit/records/render_case.hpp"

TEST(OcrWorkerLines, Writers) {
    // The text holds quotes, which must be escaped, and Chinese characters, which must go out as
    // they are. JSON has no form for NaN, so that confidence has to come out as null. The empty
    // last member is the error, also written as null.
    qm::WorkerResponse answer{9, true, {{"你好 \"x\"", 0.95f}, {"b", std::numeric_limits<float>::quiet_NaN()}}, {}};
    // The worker lines end in a line feed that closes the record, while serialize_ocr_lines gives
    // a bare list without one. The fallback line carries no lines member, so the reader has to
    // accept its absence.
    const RenderCase cases[] = {
        {qm::worker_request_line({3, "/p/a b.jpg"}), "{\"id\":3,\"path\":\"/p/a b.jpg\"}\n", "request line"},
        {qm::worker_ready_line({true, std::nullopt}), "{\"ready\":true,\"error\":null}\n", "ready: error null"},
        {qm::worker_ready_line({false, std::string("no\nmodel")}), "{\"ready\":false,\"error\":\"no\\nmodel\"}\n",
         "a line break inside a text is escaped, so the line stays one line"},
        {qm::worker_response_line(answer),
         "{\"id\":9,\"ok\":true,\"lines\":[{\"text\":\"你好 \\\"x\\\"\",\"confidence\":0.95},"
         "{\"text\":\"b\",\"confidence\":null}],\"error\":null}\n",
         "response: f32 at its shortest, NaN null"},
        {qm::worker_response_line({4, false, {}, std::string("decode")}),
         "{\"id\":4,\"ok\":false,\"lines\":[],\"error\":\"decode\"}\n", "failed response"},
        {qm::worker_response_fallback_line(12), "{\"id\":12,\"ok\":false,\"error\":\"序列化失败\"}\n", "fallback line"},
        {qm::serialize_ocr_lines({{"a", 0.5f}}), R"([{"text":"a","confidence":0.5}])", "the lines list"},
        {qm::serialize_ocr_lines({}), "[]", "no lines"},
    };
    expect_renders(cases);
}

TEST(OcrWorkerLines, Readers) {
    using qm::parse_worker_ready, qm::parse_worker_request, qm::parse_worker_response;
    // Array form goes by position: id, ok, lines, error. So [2,true] leaves the last two at their
    // defaults, [2] stops before the required ok, and a fifth element is an error. A confidence of
    // 0.95 is stored as the nearest f32, about 0.94999999, yet writes as 0.95 because the shortest
    // digits that identify the f32 are used.
    expect_reads({
        {outcome(parse_worker_response(R"({"id":1,"ok":false,"error":"x"})")),
         R"({"id":1,"ok":false,"lines":[],"error":"x"})", "lines default to empty"},
        {outcome(parse_worker_response(qm::worker_response_fallback_line(5))),
         R"({"id":5,"ok":false,"lines":[],"error":"序列化失败"})", "the fallback line reads back"},
        {outcome(parse_worker_response(R"({"id":1,"lines":[]})")), "error: missing field `ok`", "ok required"},
        {outcome(parse_worker_response(R"({"ok":true})")), "error: missing field `id`", "id required"},
        {outcome(parse_worker_response(R"({"id":1,"ok":true,"lines":[{"text":"a"}]})")),
         "error: missing field `confidence`", "a line without confidence fails the response"},
        {outcome(parse_worker_response(R"({"id":1,"ok":true,"lines":[{"text":"a","confidence":0.95}],"x":[1]})")),
         R"({"id":1,"ok":true,"lines":[{"text":"a","confidence":0.95}],"error":null})",
         "0.95 reads as the nearest f32 and writes as 0.95; unknown member skipped"},
        {outcome(parse_worker_response(R"({"id":1,"ok":true,"lines":[{"text":"a","confidence":1}]})")),
         R"({"id":1,"ok":true,"lines":[{"text":"a","confidence":1.0}],"error":null})", "integer confidence"},
        {outcome(parse_worker_response(R"({"id":1,"ok":true,"ok":false})")), "error: duplicate field `ok`",
         "repeated member"},
        {outcome(parse_worker_response(R"({"id":-1,"ok":true})")), "error: invalid value: integer `-1`, expected u64",
         "id is unsigned"},
        {outcome(parse_worker_response(R"([2,true])")), R"({"id":2,"ok":true,"lines":[],"error":null})", "array form"},
        {outcome(parse_worker_response(R"([2])")), "error: invalid length 1, expected struct WorkerResponse with 4 elements",
         "array ending before ok"},
        {outcome(parse_worker_response(R"([2,true,[],null,0])")), "error: trailing characters", "array too long"},
        {outcome(parse_worker_response("{\"id\":1,\"ok\":true}\n")), R"({"id":1,"ok":true,"lines":[],"error":null})",
         "the line feed after the record"},
        {outcome(parse_worker_response(R"({"id":1,"ok":true}{})")), "error: trailing characters", "two records"},
        {outcome(parse_worker_ready(R"({"ready":true})")), R"({"ready":true,"error":null})", "ready only"},
        {outcome(parse_worker_ready(R"({"ready":"yes"})")), "error: invalid type: string \"yes\", expected a boolean",
         "booleans strict"},
        {outcome(parse_worker_request(R"({"path":"/a","id":3})")), R"({"id":3,"path":"/a"})", "any member order"},
        {outcome(parse_worker_request(R"({"id":3})")), "error: missing field `path`", "path required"},
    });
}
