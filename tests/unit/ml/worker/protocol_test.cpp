/*
 * Pins down the line protocol spoken between the CLIP worker and its parent: request, response and
 * ready lines, the base64 text that carries image bytes, and the request helpers built on them.
 * Lines go through the encoder, the decoder or both, and the tests compare exact text, decoded
 * fields and error messages. Most refusals sit in tables whose rows give an input, the expected
 * outcome and a reason that is printed on failure. The tests share no state, so they can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "ml/worker/clip_worker_protocol.hpp"

namespace {

using namespace qm::ml;

// Searching backwards from position 0 lets rfind match at index 0 only, so this is a prefix test
// that never scans the rest. An empty prefix matches every string, which is how table rows with an
// empty error accept whatever message comes back.
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

struct RequestCase {
    const char* line;
    // The rows tie the numbers to positions in the body variant: 0 is text, 1 texts, 4 image_rgb
    // and 5 images_rgb. A numeric kind on the wire uses the same numbering, so reordering the
    // variant would change the protocol as well as this table.
    int kind;             // variant index, -1 = refused
    std::uint64_t id;
    const char* error;    // expected start of the error text when refused
    const char* why;
};

// Unknown members are skipped, even one whose name belongs to another kind: "text":5 does no harm
// to a texts request. Known members are strict, so a repeated, missing or wrongly typed one
// refuses the whole line. The id must be a plain unsigned integer, which rules out 1.5 and also
// 1e2, although the latter is a whole number.
TEST(ClipRequestLine, DecodesAndRefusesByTheRules) {
    const RequestCase cases[] = {
        {R"({"id":1,"kind":"text","text":"猫"})", 0, 1, "", "plain text request"},
        {R"({"kind":"text","text":"a","id":7})", 0, 7, "", "id last"},
        {R"({"id":2,"kind":"text","text":"a","comment":{"x":[1,2]}})", 0, 2, "", "extra member ignored"},
        {R"({"id":3,"kind":"texts","texts":["a","b"],"text":5})", 1, 3, "", "other variants' fields ignored"},
        {R"({"id":4,"kind":2,"data":"QUJD"})", 2, 4, "", "kind as index"},
        {R"({"id":5,"kind":"images_rgb","items":[]})", 5, 5, "", "empty items"},
        {R"({"id":18446744073709551615,"kind":"image_rgb","data":""})", 4, UINT64_MAX, "", "largest id"},
        {R"({"kind":"text","text":"a"})", -1, 0, "missing field `id`", "no id"},
        {R"({"id":1,"text":"a"})", -1, 0, "missing field `kind`", "no kind"},
        {R"({"id":1,"kind":"text"})", -1, 0, "missing field `text`", "no payload"},
        {R"({"id":1,"kind":"image","items":["QQ=="]})", -1, 0, "missing field `data`", "wrong payload member"},
        {R"({"id":1,"id":2,"kind":"text","text":"a"})", -1, 0, "duplicate field `id`", "id twice"},
        {R"({"id":1,"kind":"text","kind":"text","text":"a"})", -1, 0, "duplicate field `kind`", "kind twice"},
        {R"({"id":1,"kind":"text","text":"a","text":"b"})", -1, 0, "duplicate field `text`", "payload twice"},
        {R"({"id":1,"kind":"Text","text":"a"})", -1, 0, "unknown variant `Text`", "kind is case-sensitive"},
        {R"({"id":1,"kind":"image-rgb","data":""})", -1, 0, "unknown variant", "hyphen for underscore"},
        {R"({"id":1,"kind":6,"text":"a"})", -1, 0, "invalid value", "index out of range"},
        {R"({"id":-1,"kind":"text","text":"a"})", -1, 0, "invalid value", "negative id"},
        {R"({"id":1.5,"kind":"text","text":"a"})", -1, 0, "invalid type", "fractional id"},
        {R"({"id":1e2,"kind":"text","text":"a"})", -1, 0, "invalid type", "exponent id"},
        {R"({"id":"1","kind":"text","text":"a"})", -1, 0, "invalid type", "id as text"},
        {R"({"id":1,"kind":"texts","texts":["a",2]})", -1, 0, "invalid type", "non-text in texts"},
        {R"({"id":1,"kind":"text","text":null})", -1, 0, "invalid type", "null payload"},
        {R"([1,"text","a"])", -1, 0, "invalid type", "array form is not a request"},
        {R"({"id":1,"kind":"text","text":"a"} x)", -1, 0, "trailing characters", "trailing text"},
        {"not json", -1, 0, "", "not JSON"},
    };
    for (const auto& c : cases) {
        auto r = decode_clip_request(c.line);
        if (c.kind < 0) {
            // The ASSERT leaves the test here if the line was accepted, so error() below is never
            // read from a result that holds a value.
            ASSERT_FALSE(r) << c.why;
            EXPECT_TRUE(starts_with(r.error().message, c.error)) << c.why << ": " << r.error().message;
        } else {
            // The streamed message is evaluated only when the assertion fails, so error() is not
            // touched on an accepted line.
            ASSERT_TRUE(r) << c.why << ": " << r.error().message;
            EXPECT_EQ(static_cast<int>(r->body.index()), c.kind) << c.why;
            EXPECT_EQ(r->id, c.id) << c.why;
        }
    }
}

// The peek recognises just the byte layout the encoder writes: id first, its digits, then kind as
// a name, with no white space. Valid requests laid out differently yield nullopt, so a caller must
// treat that as "cannot tell" and not as "image". The payload is not checked: "data":5 still peeks
// as an image kind, though a full decode wants text there.
TEST(ClipRequestLine, PeeksTheKindOfTheEncodersFormOnly) {
    struct Case {
        std::string line;
        std::optional<bool> is_text;
        const char* why;
    };
    const Case cases[] = {
        {encode_clip_request({1, TextRequest{"猫"}}), true, "text"},
        {encode_clip_request({2, TextsRequest{{"a"}}}), true, "texts"},
        {encode_clip_request({3, ImageRequest{"QQ=="}}), false, "image"},
        {encode_clip_request({4, ImagesRgbRequest{{"QQ=="}}}), false, "images_rgb"},
        {R"({"id":18446744073709551615,"kind":"image_rgb","data":5})", false, "payload not looked at"},
        {R"({"kind":"image","id":1,"data":"QQ=="})", std::nullopt, "members in another order"},
        {R"({"id":1,"kind":2,"data":"QQ=="})", std::nullopt, "kind as index"},
        {R"({"id": 1,"kind":"image","data":"QQ=="})", std::nullopt, "white space"},
        {R"({"id":,"kind":"image","data":"QQ=="})", std::nullopt, "no digits"},
        {R"({"id":1,"kind":"Image","data":"QQ=="})", std::nullopt, "unknown kind"},
        {R"({"id":1,"kind":"ima)", std::nullopt, "cut short"},
        {"", std::nullopt, "empty"},
    };
    // Comparing whole optionals keeps nullopt apart from false; testing them as booleans would
    // merge "unknown" with "not text".
    for (const auto& c : cases) EXPECT_EQ(peek_is_text_request(c.line), c.is_text) << c.why;
}

// Each of the six kinds passes through encode, decode and encode again. The payloads include a
// line feed, quotes, a backslash, a tab, non-ASCII text, an empty string and an empty list.
TEST(ClipRequestLine, RoundTripsEveryKindWithEscapes) {
    const ClipRequest requests[] = {
        {1, TextRequest{"line\nfeed \"quoted\" \\ 猫"}},
        {2, TextsRequest{{"a", "", "b\tc"}}},
        {3, ImageRequest{"QUJD"}},
        {4, ImagesRequest{{"QQ==", "QUI="}}},
        {5, ImageRgbRequest{"AAAA"}},
        {6, ImagesRgbRequest{{}}},
    };
    for (const auto& req : requests) {
        std::string line = encode_clip_request(req);
        // One request is one line, so a raw line feed inside a payload would split it in two. The
        // first request holds one, which must leave the encoder as the escape sequence.
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        auto back = decode_clip_request(line);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(back->id, req.id);
        EXPECT_EQ(back->body.index(), req.body.index());
        // Equal text after a second encoding covers the payload of whichever kind is held, without
        // a separate comparison for each type.
        EXPECT_EQ(encode_clip_request(*back), line);
    }
    // The exact member order and spacing matter beyond looks, because peek_is_text_request depends
    // on them.
    EXPECT_EQ(encode_clip_request({9, TextRequest{"x"}}), R"({"id":9,"kind":"text","text":"x"})");
    EXPECT_EQ(encode_clip_request({9, ImagesRgbRequest{{"QQ=="}}}), R"({"id":9,"kind":"images_rgb","items":["QQ=="]})");
    // Looks at the decoded string itself, which shows that the escapes were really undone and not
    // just carried through unchanged both ways.
    EXPECT_EQ(std::get<TextRequest>(decode_clip_request(encode_clip_request(requests[0]))->body).text,
              "line\nfeed \"quoted\" \\ 猫");
}

// The writer has one fixed form, with vecs and error present even when empty or null. The reader
// takes more: members in any order, absent vecs or error, and an array in place of the object.
TEST(ClipResponseLine, WritesAndReadsItsForms) {
    ClipResponse ok{7, true, {{0.5f, -1.25f, 1e-7f}}, std::nullopt};
    EXPECT_EQ(encode_clip_response(ok), R"({"id":7,"ok":true,"vecs":[[0.5,-1.25,1e-7]],"error":null})");
    ClipResponse bad{8, false, {}, "AI 引擎未就绪"};
    EXPECT_EQ(encode_clip_response(bad), R"({"id":8,"ok":false,"vecs":[],"error":"AI 引擎未就绪"})");

    // One third has no exact binary or decimal form, so this fails if the writer prints too few
    // digits. The added line feed stands for the line end that a reply read from a pipe still
    // carries.
    float third = 1.0f / 3.0f;
    auto back = decode_clip_response(encode_clip_response({1, true, {{third}}, std::nullopt}) + "\n");
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->vecs.at(0).at(0), third) << "shortest text reads back to the same f32";

    struct Case {
        const char* line;
        bool accepted;
        const char* error;
        const char* why;
    };
    // In array form the first two elements, id and ok, are required and the other two may be left
    // off: [7,true] is read, while [7] is too short and a fifth element is too many. Absent vecs
    // are accepted, but null vecs are refused, as is null in the place of a number.
    const Case cases[] = {
        {" {\"ok\":false,\"id\":3}\r\n", true, "", "any order, surrounding blanks, no vecs"},
        {R"({"id":3,"ok":false,"error":"序列化失败"})", true, "", "the fixed fallback line"},
        {R"({"id":3,"ok":true,"vecs":[[1,2.5]],"error":null,"extra":[{}]})", true, "", "unknown member skipped"},
        {"[7,true]\n", true, "", "two-element array"},
        {"[7,true,[[1]],null]", true, "", "four-element array"},
        {"[7]", false, "invalid length 1, expected struct ClipResponse with 4 elements", "one-element array"},
        {"[7,true,[],null,1]", false, "", "five elements"},
        {R"({"ok":true})", false, "missing field `id`", "no id"},
        {R"({"id":1})", false, "missing field `ok`", "no ok"},
        {R"({"ok":true,"ok":true,"id":1})", false, "duplicate field `ok`", "repeated member"},
        {R"({"id":1,"ok":true,"vecs":[[null]]})", false, "invalid type", "a non-finite value written as null"},
        {R"({"id":1,"ok":true,"vecs":null})", false, "invalid type", "null vecs"},
        {"", false, "", "empty line"},
        {"\n", false, "", "blank line"},
        {"loading model...\n", false, "", "a stray print"},
        {"{\"id\":1,\"ok\":tr", false, "", "truncated"},
        {"5", false, "invalid type", "a bare number"},
    };
    for (const auto& c : cases) {
        auto r = decode_clip_response(c.line);
        EXPECT_EQ(r.has_value(), c.accepted) << c.why;
        if (!r) {
            // Rows with an empty error text only require a refusal, since the wording of a general
            // syntax error is not part of what is pinned here.
            EXPECT_TRUE(starts_with(r.error().message, c.error)) << c.why << ": " << r.error().message;
        }
    }
    // Reads the short array again to check what the omitted elements become: no vectors and no
    // error.
    auto pair = decode_clip_response("[7,true]");
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->id, 7u);
    EXPECT_TRUE(pair->ok);
    EXPECT_TRUE(pair->vecs.empty());
    EXPECT_FALSE(pair->error);
}

TEST(ClipReadyLine, WritesAndReadsItsForms) {
    EXPECT_EQ(encode_clip_ready({true, std::nullopt, "CPU", 4}), R"({"ready":true,"error":null,"ep":"CPU","batch":4})");
    EXPECT_EQ(encode_clip_ready({false, "模型缺失", "", 0}), R"({"ready":false,"error":"模型缺失","ep":"","batch":0})");

    // Only ready is required. A missing ep reads as empty and a missing batch as 0.
    auto only_ready = decode_clip_ready("{\"ready\":true}\n");
    ASSERT_TRUE(only_ready);
    EXPECT_TRUE(only_ready->ready);
    EXPECT_EQ(only_ready->ep, "");
    EXPECT_EQ(only_ready->batch, 0u);
    auto fixed = decode_clip_ready(R"({"ready":false,"error":"序列化失败","ep":"","batch":0})");
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->error, "序列化失败");

    // Leaving a member out differs from giving it a bad value: an absent ep is fine, but a null
    // one is refused. The same goes for a negative batch, and 1 does not pass for true.
    for (const char* refused : {R"({"ep":"CPU"})", R"({"ready":true,"ready":true})", R"({"ready":1})",
                                R"({"ready":true,"batch":-1})", R"({"ready":true,"ep":null})", "garbage"}) {
        EXPECT_FALSE(decode_clip_ready(refused)) << refused;
    }
}

TEST(Base64, EncodesAndDecodesStrictly) {
    const std::vector<std::uint8_t> bytes = {0x00, 0xFF, 0x10, 0x80, 0x7F};
    // Lengths 0 to 5 meet each remainder modulo 3, and so each amount of padding: 3 bytes need
    // none, 4 bytes become 8 characters ending in two signs, and 5 bytes become 8 ending in one.
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        std::span<const std::uint8_t> part(bytes.data(), n);
        auto text = base64_encode(part);
        EXPECT_EQ(text.size() % 4, 0u);
        auto back = base64_decode(text);
        ASSERT_TRUE(back) << text << ": " << back.error().message;
        EXPECT_EQ(*back, std::vector<std::uint8_t>(part.begin(), part.end()));
    }
    EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{'A', 'B', 'C'}), "QUJD");
    EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{'M', 'a'}), "TWE=");
    EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{'M'}), "TQ==");
    EXPECT_EQ(*base64_decode("TWFu"), (std::vector<std::uint8_t>{'M', 'a', 'n'}));
    EXPECT_EQ(*base64_decode("TWE="), (std::vector<std::uint8_t>{'M', 'a'}));

    struct Case {
        const char* text;
        const char* error;
        const char* why;
    };
    // Offsets count from 0 and symbols are shown as decimal byte values. Unused bits must be zero
    // so that each byte string has a single spelling: Q is 16, binary 010000, and its low four
    // bits are dropped in "QQ==", whereas R is 17, binary 010001, so "QR==" is refused at offset 1
    // with symbol 82.
    const Case cases[] = {
        {"QQ", "Invalid padding", "padding missing"},
        {"QUI", "Invalid padding", "padding missing (one)"},
        {"Q", "Invalid input length: 1", "a lone symbol"},
        {"QQ=", "Invalid padding", "short padding"},
        {"QUI==", "Invalid padding", "too much padding"},
        {"QU\nJD", "Invalid symbol 10, offset 2.", "line break inside"},
        {"QU JD", "Invalid symbol 32, offset 2.", "blank inside"},
        {"QQ==QQ==", "Invalid symbol 61, offset 2.", "padding in the middle"},
        {"QR==", "Invalid last symbol 82, offset 1.", "non-zero unused bits (one byte)"},
        {"QUJ=", "Invalid last symbol 74, offset 2.", "non-zero unused bits (two bytes)"},
        {"QUI-", "Invalid symbol 45, offset 3.", "URL-safe alphabet refused"},
    };
    for (const auto& c : cases) {
        auto r = base64_decode(c.text);
        ASSERT_FALSE(r) << c.why;
        // The full text is compared here, not just its start, because the offset and symbol at the
        // end are what is being tested.
        EXPECT_EQ(r.error().message, c.error) << c.why;
    }
}

TEST(Base64, PayloadErrorsNameTheDecoder) {
    auto one = decode_base64_payload("QQ");
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message, "base64 解码失败: Invalid padding");

    // The first item is valid, the second has '!' (33) at offset 1, and the third would fail on
    // its length. The second one's message comes back, so the result depends on list order and a
    // single bad item refuses the list.
    auto items = decode_base64_items({"QQ==", "Q!==", "Q"});
    ASSERT_FALSE(items);
    EXPECT_EQ(items.error().message, "base64 解码失败: Invalid symbol 33, offset 1.") << "the first bad item decides";

    auto none = decode_base64_items({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// List kinds expect one vector an item, so an empty list expects none. Single kinds expect one
// whatever they hold, even an empty payload.
TEST(RequestKinds, CountTheVectorsAnAnswerMustHold) {
    EXPECT_EQ(expected_vector_count(TextRequest{"a"}), 1u);
    EXPECT_EQ(expected_vector_count(TextsRequest{{"a", "b", "c"}}), 3u);
    EXPECT_EQ(expected_vector_count(ImagesRequest{{}}), 0u);
    EXPECT_EQ(expected_vector_count(ImageRgbRequest{""}), 1u);
    EXPECT_TRUE(is_text_kind(TextsRequest{}));
    EXPECT_FALSE(is_text_kind(ImageRequest{}));
}

}  // namespace
