// clip_worker_protocol: the JSON lines between the application and its `--clip-worker` child.
//   ready     child → parent, once, first:  {"ready":…,"error":…,"ep":…,"batch":…}
//   request   parent → child:               {"id":N,"kind":"text","text":…} (six kinds)
//   response  child → parent, per request:  {"id":N,"ok":…,"vecs":[[…]],"error":…}
// Encoders write compact JSON without the line feed; floats as their shortest f32 text.
// Decoders take one line (surrounding white space allowed), accept members in any order,
// skip unknown members and refuse repeated ones; ready and response lines may also come as
// arrays of their values. Image payloads travel as strict, padded standard Base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/vector_math.hpp"
#include "ml/engine/image_preprocess.hpp"  // kClipRgbBytes
#include "platform/error.hpp"
#include "records/json_codec.hpp"

namespace qm::ml {

inline constexpr std::size_t kClipEmbeddingDim = core::kEmbeddingDim;

using ClipVector = std::vector<float>;

struct TextRequest { std::string text; };
struct TextsRequest { std::vector<std::string> texts; };
struct ImageRequest { std::string data; };              // Base64 of an encoded image file
struct ImagesRequest { std::vector<std::string> items; };
struct ImageRgbRequest { std::string data; };           // Base64 of 224×224 RGB bytes
struct ImagesRgbRequest { std::vector<std::string> items; };

// Variant order is the wire index of `kind` (0 "text" … 5 "images_rgb").
using ReqKind = std::variant<TextRequest, TextsRequest, ImageRequest, ImagesRequest, ImageRgbRequest, ImagesRgbRequest>;

struct ClipRequest {
    std::uint64_t id = 0;
    ReqKind body;
};

struct ClipResponse {
    std::uint64_t id = 0;
    bool ok = false;
    std::vector<ClipVector> vecs;
    std::optional<std::string> error;
};

struct ClipReady {
    bool ready = false;
    std::optional<std::string> error;
    std::string ep;
    std::uint64_t batch = 0;
};

std::string_view kind_name(const ReqKind& body);
bool is_text_kind(const ReqKind& body);
// The number of vectors a successful answer must carry.
std::size_t expected_vector_count(const ReqKind& body);

std::string encode_clip_request(const ClipRequest& request);
std::string encode_clip_response(const ClipResponse& response);
std::string encode_clip_ready(const ClipReady& ready);

// Whether a request line is a text request, read from its first members when they stand as
// encode_clip_request writes them ({"id":N,"kind":"<name>",…}) without reading the payload,
// so an image line's megabytes are parsed where they are served. Nullopt for any other form
// (the full decoder then reads the line). The line is not checked beyond those members.
std::optional<bool> peek_is_text_request(std::string_view line);

// Errors carry the JSON reader's description ("missing field `id` at line 1 column 20").
Result<ClipRequest> decode_clip_request(std::string_view line);
Result<ClipResponse> decode_clip_response(std::string_view line);
Result<ClipReady> decode_clip_ready(std::string_view line);

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Decoder messages: "Invalid symbol {}, offset {}.", "Invalid input length: {}",
// "Invalid last symbol {}, offset {}.", "Invalid padding".
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// As base64_decode with the error "base64 解码失败: {}"; items stop at the first failure.
Result<std::vector<std::uint8_t>> decode_base64_payload(std::string_view text);
Result<std::vector<std::vector<std::uint8_t>>> decode_base64_items(const std::vector<std::string>& items);

}  // namespace qm::ml

namespace qm::ml {
inline const auto& json_schema(json::Tag<ClipResponse>) {
    static const auto s = json::record("ClipResponse", json::required("id", &ClipResponse::id),
                                       json::required("ok", &ClipResponse::ok), json::field("vecs", &ClipResponse::vecs),
                                       json::field("error", &ClipResponse::error));
    return s;
}
inline const auto& json_schema(json::Tag<ClipReady>) {
    static const auto s = json::record("ClipReady", json::required("ready", &ClipReady::ready),
                                       json::field("error", &ClipReady::error), json::field("ep", &ClipReady::ep),
                                       json::field("batch", &ClipReady::batch));
    return s;
}
}  // namespace qm::ml
