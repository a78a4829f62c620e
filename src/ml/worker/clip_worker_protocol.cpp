/*
 * Turns requests and replies into single JSON lines and back, with binary payloads as Base64
 * strings. The position of an alternative in ReqKind ties the parts together: it selects the
 * kind's name and payload key when encoding, and the struct to build when decoding. Encoding and
 * peek_is_text_request also share a fixed member order, which lets a line be classed without
 * parsing it. decode_clip_request accepts any member order, so it collects the members first and
 * interprets them once the kind is known.
 */
#include "ml/worker/clip_worker_protocol.hpp"

#include <array>
#include <limits>
#include <utility>

#include "core/overloaded.hpp"
#include "records/json_reader.hpp"
#include "records/json_writer.hpp"

namespace qm::ml {
namespace {

// Both tables are indexed by ReqKind::index(), so their order must follow the variant's
// alternatives: index 2 is sent as "image" with its payload under "data". The two text kinds must
// stay first, because is_text_kind and peek_is_text_request test for index 0 or 1.
constexpr std::array<std::string_view, 6> kKindNames = {"text", "texts", "image", "images", "image_rgb", "images_rgb"};
constexpr std::array<std::string_view, 6> kPayloadKeys = {"text", "texts", "data", "items", "data", "items"};

// Reads the payload member of variant `index` from its parsed value.
Result<ReqKind> make_body(std::size_t index, json::Value& v) {
    auto as_string = [&]() -> Result<std::string> {
        auto s = json::from_value<std::string>(v);
        if (!s) return std::unexpected(s.error());
        return std::move(*s);
    };
    auto as_list = [&]() -> Result<std::vector<std::string>> {
        auto s = json::from_value<std::vector<std::string>>(v);
        if (!s) return std::unexpected(s.error());
        return std::move(*s);
    };
    switch (index) {
        case 0: {
            auto s = as_string();
            if (!s) return std::unexpected(s.error());
            return TextRequest{std::move(*s)};
        }
        case 1: {
            auto l = as_list();
            if (!l) return std::unexpected(l.error());
            return TextsRequest{std::move(*l)};
        }
        case 2: {
            auto s = as_string();
            if (!s) return std::unexpected(s.error());
            return ImageRequest{std::move(*s)};
        }
        case 3: {
            auto l = as_list();
            if (!l) return std::unexpected(l.error());
            return ImagesRequest{std::move(*l)};
        }
        case 4: {
            auto s = as_string();
            if (!s) return std::unexpected(s.error());
            return ImageRgbRequest{std::move(*s)};
        }
        // Stands for index 5, the last one kind_index can return.
        default: {
            auto l = as_list();
            if (!l) return std::unexpected(l.error());
            return ImagesRgbRequest{std::move(*l)};
        }
    }
}

// Accepts a kind by name or by position: "images" and 3 both give index 3. An unknown name and a
// number from 6 up are reported as bad values, and anything that is neither a string nor an
// unsigned number as a wrong type.
Result<std::size_t> kind_index(json::Source& s, const json::Value& v) {
    if (v.is_string()) {
        const auto& name = v.get_ref<const std::string&>();
        for (std::size_t i = 0; i < kKindNames.size(); ++i) {
            if (name == kKindNames[i]) return i;
        }
        return std::unexpected(json::unknown_variant(
            s, name, {"text", "texts", "image", "images", "image_rgb", "images_rgb"}));
    }
    auto vs = json::value_source(v);
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n < kKindNames.size()) return static_cast<std::size_t>(n);
        json::Number num;
        num.u = n;
        return std::unexpected(json::invalid_value(*vs, num, "variant index 0 <= i < 6"));
    }
    return std::unexpected(json::invalid_type(*vs, "variant identifier"));
}

}  // namespace

std::string_view kind_name(const ReqKind& body) { return kKindNames[body.index()]; }

bool is_text_kind(const ReqKind& body) { return body.index() <= 1; }

// Classes a line by its first few members, so a request with megabytes of image data is not parsed
// just to pick its lane. It knows only the exact layout encode_clip_request writes, without
// spaces. For {"id":7,"kind":"texts",... it strips the opening, skips one digit, strips the kind
// prefix and finds "texts" at index 1, which gives true. Other layouts give nullopt, meaning
// undecided and not invalid.
std::optional<bool> peek_is_text_request(std::string_view line) {
    auto take = [&](std::string_view prefix) {
        if (!line.starts_with(prefix)) return false;
        line.remove_prefix(prefix.size());
        return true;
    };
    if (!take(R"({"id":)")) return std::nullopt;
    const auto digits = line.find_first_not_of("0123456789");
    // Zero means no digit follows the colon; npos means the line ends inside the number.
    if (digits == 0 || digits == std::string_view::npos) return std::nullopt;
    line.remove_prefix(digits);
    if (!take(R"(,"kind":")")) return std::nullopt;
    const auto end = line.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(0, end);
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        if (name == kKindNames[i]) return i <= 1;
    }
    return std::nullopt;
}

// The list kinds expect one vector per item, so an empty list expects none. The generic lambda
// catches the three single kinds; for the list kinds the exact overloads win over it.
std::size_t expected_vector_count(const ReqKind& body) {
    return std::visit(core::Overloaded{[](const TextsRequest& r) { return r.texts.size(); },
                                 [](const ImagesRequest& r) { return r.items.size(); },
                                 [](const ImagesRgbRequest& r) { return r.items.size(); },
                                 [](const auto&) { return std::size_t{1}; }},
                      body);
}

// The order id, kind, payload is part of the contract with peek_is_text_request: with another
// order the line would still decode, but could no longer be classed by its beginning.
std::string encode_clip_request(const ClipRequest& request) {
    json::Writer w;
    w.begin_object();
    w.key("id");
    w.u64(request.id);
    w.key("kind");
    w.string(kind_name(request.body));
    w.key(kPayloadKeys[request.body.index()]);
    auto list = [&](const std::vector<std::string>& items) {
        w.begin_array();
        for (const auto& s : items) w.string(s);
        w.end_array();
    };
    std::visit(core::Overloaded{[&](const TextRequest& r) { w.string(r.text); },
                          [&](const TextsRequest& r) { list(r.texts); },
                          [&](const ImageRequest& r) { w.string(r.data); },
                          [&](const ImagesRequest& r) { list(r.items); },
                          [&](const ImageRgbRequest& r) { w.string(r.data); },
                          [&](const ImagesRgbRequest& r) { list(r.items); }},
               request.body);
    w.end_object();
    return w.take();
}

std::string encode_clip_response(const ClipResponse& response) { return json::to_text(response); }
std::string encode_clip_ready(const ClipReady& ready) { return json::to_text(ready); }

// Works in two passes. The first reads the whole object, taking the id directly and keeping the
// other members; the second finds the kind and then the payload under the key that kind calls for.
Result<ClipRequest> decode_clip_request(std::string_view line) {
    auto src = json::text_source(line);
    json::Source& s = *src;
    auto kind = s.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != json::Kind::object) return std::unexpected(json::invalid_type(s, "struct ClipRequest"));
    if (auto r = s.begin_object(); !r) return std::unexpected(r.error());

    std::optional<std::uint64_t> id;
    // The payload's key depends on the kind, which may come later in the line. A vector and not a
    // map, so that repeated keys survive and can be reported as duplicates.
    std::vector<std::pair<std::string, json::Value>> kept;
    std::string key;
    while (true) {
        auto more = s.next_key(key);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (key == "id") {
            if (id) return std::unexpected(json::duplicate_field(s, "id"));
            auto v = json::read_unsigned(s, std::numeric_limits<std::uint64_t>::max(), "u64");
            if (!v) return std::unexpected(v.error());
            id = *v;
        } else {
            auto v = s.read_value();
            if (!v) return std::unexpected(v.error());
            // The key is moved away here; next_key fills the string anew before it is read again.
            kept.emplace_back(std::move(key), std::move(*v));
        }
    }
    if (auto r = s.finish(); !r) return std::unexpected(r.error());
    if (!id) return std::unexpected(json::missing_field(s, "id"));

    json::Value* kind_value = nullptr;
    for (auto& [k, v] : kept) {
        if (k != "kind") continue;
        if (kind_value) return std::unexpected(json::duplicate_field(s, "kind"));
        kind_value = &v;
    }
    if (!kind_value) return std::unexpected(json::missing_field(s, "kind"));
    auto index = kind_index(s, *kind_value);
    if (!index) return std::unexpected(index.error());

    const std::string_view payload_key = kPayloadKeys[*index];
    json::Value* payload = nullptr;
    // Only the key belonging to this kind counts. For kind "text", a member named "items" is
    // ignored, while a second "text" is an error.
    for (auto& [k, v] : kept) {
        if (k != payload_key) continue;
        if (payload) return std::unexpected(json::duplicate_field(s, payload_key));
        payload = &v;
    }
    if (!payload) return std::unexpected(json::missing_field(s, payload_key));
    auto body = make_body(*index, *payload);
    if (!body) return std::unexpected(body.error());
    return ClipRequest{*id, std::move(*body)};
}

Result<ClipResponse> decode_clip_response(std::string_view line) { return json::parse<ClipResponse>(line); }
Result<ClipReady> decode_clip_ready(std::string_view line) { return json::parse<ClipReady>(line); }

// ---- Base64 (RFC 4648 standard alphabet, canonical padding required) ----

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its 6-bit value, or to -1 outside the alphabet, which no valid symbol can have.
// The index goes through unsigned char because plain char may be negative.
constexpr std::array<std::int8_t, 256> make_decode_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kDecode = make_decode_table();
}  // namespace

// Image requests carry megabytes of Base64 per batch: both directions write into a buffer sized
// once, never character by character.
std::string base64_encode(std::span<const std::uint8_t> bytes) {
    // Four characters for each started group of three bytes: 0 bytes give 0, 1 to 3 give 4, and 4
    // give 8. Filling with '=' up front means the tail below writes only its data symbols and the
    // padding is already there.
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, o += 4) {
        // Three bytes form one 24-bit number that is cut into four 6-bit indexes: "Man" is
        // 0x4D616E, which splits into 19, 22, 5 and 46, giving "TWFu".
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        o[0] = kAlphabet[(v >> 18) & 63];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = kAlphabet[(v >> 6) & 63];
        o[3] = kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The missing bytes count as zero bits: "Ma" becomes "TWE=" and "M" becomes "TQ==".
        const std::uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
        o[0] = kAlphabet[(v >> 18) & 63];
        o[1] = kAlphabet[(v >> 12) & 63];
        if (rest == 2) o[2] = kAlphabet[(v >> 6) & 63];
    }
    return out;
}

// Checks the whole text before decoding it, so the output is sized once and the loops need no
// error handling. Each byte sequence has exactly one accepted spelling; an empty text gives an
// empty result.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    const std::size_t n = text.size();
    std::size_t pad = 0;
    while (pad < n && pad < 3 && text[n - 1 - pad] == '=') ++pad;
    // Only '=' signs at the very end count as padding. One further forward stays in the data part
    // and fails the symbol check below.
    const std::size_t data_len = n - pad;
    for (std::size_t i = 0; i < data_len; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (kDecode[c] < 0) return fail("Invalid symbol {}, offset {}.", c, i);
    }
    // A single leftover symbol holds 6 bits, too few for a byte.
    if (data_len % 4 == 1) return fail("Invalid input length: {}", n);
    // The padding must fill the last group exactly: two leftover symbols need two '=', three need
    // one, and a full group none. "TQ=" is therefore refused.
    if (n % 4 != 0 || pad != (4 - data_len % 4) % 4) return fail("Invalid padding");
    if (data_len % 4 != 0) {
        const std::size_t last = data_len - 1;
        auto c = static_cast<unsigned char>(text[last]);
        // Two leftover symbols carry 12 bits for one byte, leaving 4 unused; three carry 18 for
        // two bytes, leaving 2. Those bits must be zero: "TQ==" passes since Q is 16, but "TR=="
        // fails since R is 17, although both would yield the same byte.
        const int unused_mask = data_len % 4 == 2 ? 0x0F : 0x03;
        if ((kDecode[c] & unused_mask) != 0) return fail("Invalid last symbol {}, offset {}.", c, last);
    }

    // Three bytes per full group, plus one for two leftover symbols or two for three: 6 symbols
    // give 3 + 1 = 4 bytes.
    std::vector<std::uint8_t> out(data_len / 4 * 3 + (data_len % 4 == 0 ? 0 : data_len % 4 - 1));
    // Relies on the check above: a -1 from the table would turn into all ones here and overwrite
    // the neighbouring symbols' bits.
    const auto sym = [&](std::size_t i) { return static_cast<std::uint32_t>(kDecode[static_cast<unsigned char>(text[i])]); };
    std::size_t i = 0;
    std::uint8_t* o = out.data();
    for (; i + 4 <= data_len; i += 4, o += 3) {
        const std::uint32_t v = (sym(i) << 18) | (sym(i + 1) << 12) | (sym(i + 2) << 6) | sym(i + 3);
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
    }
    // Zero, two or three symbols can remain. For "TQ", 19 << 18 and 16 << 12 combine to 0x4D0000,
    // whose top byte is 0x4D, the letter M.
    if (data_len - i >= 2) {
        std::uint32_t v = (sym(i) << 18) | (sym(i + 1) << 12);
        if (data_len - i == 3) v |= sym(i + 2) << 6;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        if (data_len - i == 3) o[1] = static_cast<std::uint8_t>(v >> 8);
    }
    return out;
}

Result<std::vector<std::uint8_t>> decode_base64_payload(std::string_view text) {
    auto bytes = base64_decode(text);
    if (!bytes) return fail("base64 解码失败: {}", bytes.error().message);
    return bytes;
}

// Keeps the order of the items, and one bad item fails the whole list: skipping it would shift the
// later images onto the wrong positions.
Result<std::vector<std::vector<std::uint8_t>>> decode_base64_items(const std::vector<std::string>& items) {
    std::vector<std::vector<std::uint8_t>> out;
    out.reserve(items.size());
    for (const auto& item : items) {
        auto bytes = decode_base64_payload(item);
        if (!bytes) return std::unexpected(bytes.error());
        out.push_back(std::move(*bytes));
    }
    return out;
}

}  // namespace qm::ml
