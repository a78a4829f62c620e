/*
 * Covers the thumbnail batch payload in both directions and the rule that decides which batches
 * are complete. Reader rows parse a payload and write it again, so every accepted spelling has to
 * end in the writer's single form, and a refusal shows as the start of its message. The completion
 * test uses no payload: it supplies its own validity check and records which paths are asked
 * about.
 */
#include "records/task_payloads.hpp"

#include <set>

#include "unit/records/read_case.hpp"
#include "unit/records/render_case.hpp"

namespace {

std::string read_back(std::string_view payload) {
    auto r = qm::parse_thumbnail_batch_payload(payload);
    if (!r) return "error: " + r.error().message;
    return qm::thumbnail_batch_payload_text(*r);
}

}  // namespace

TEST(TaskPayloads, WriterSortsEntryKeysAndWritesNulls) {
    // Members are given as image path, thumbnail path, blurhash path, size. The array form read
    // below uses this order too; only the written keys are sorted.
    qm::ThumbnailBatchPayload batch{{{"/p/a.jpg", "/t/a.webp", std::string("/t/a.bh"), 2048},
                                     {"/p/b.jpg", "/t/b.webp", std::nullopt, std::nullopt}}};
    const RenderCase cases[] = {
        {qm::thumbnail_batch_payload_text(batch),
         R"({"images":[{"blurhash_path":"/t/a.bh","file_size":2048,"image_path":"/p/a.jpg","thumb_path":"/t/a.webp"},)"
         R"({"blurhash_path":null,"file_size":null,"image_path":"/p/b.jpg","thumb_path":"/t/b.webp"}]})",
         "entry keys sorted, absent options null"},
        {qm::thumbnail_batch_payload_text({}), R"({"images":[]})", "empty batch"},
    };
    expect_renders(cases);
}

TEST(TaskPayloads, Reader) {
    // The one form that three different spellings of the same entry must reach.
    const std::string sorted =
        R"({"images":[{"blurhash_path":null,"file_size":7,"image_path":"/a","thumb_path":"/t"}]})";
    // An object may leave out blurhash_path and file_size. An array may drop only the last place:
    // two elements are too few, three give a null size, five are too many. The 200 nested brackets
    // sit under an unknown key, so the depth limit must hold even for a value that is skipped.
    expect_reads({
        {read_back(R"({"images":[{"thumb_path":"/t","image_path":"/a","file_size":7,"x":{"y":[1]}}]})"), sorted,
         "any key order, unknown keys skipped, blurhash_path may be missing"},
        {read_back(R"({"images":[["/a","/t",null,7]]})"), sorted, "array form"},
        {read_back(R"([[["/a","/t",null,7]]])"), sorted, "batch as an array too"},
        {read_back(R"({"images":[["/a","/t",null]]})"),
         R"({"images":[{"blurhash_path":null,"file_size":null,"image_path":"/a","thumb_path":"/t"}]})",
         "array form may leave off file_size"},
        {read_back(R"({"images":[["/a","/t"]]})"), "error: invalid length 2", "array form needs blurhash_path"},
        {read_back(R"({"images":[["/a","/t",null,7,1]]})"), "error: trailing characters", "extra array element"},
        {read_back(R"({"images":[{"image_path":"/a","thumb_path":"/t","file_size":null}]})"),
         R"({"images":[{"blurhash_path":null,"file_size":null,"image_path":"/a","thumb_path":"/t"}]})",
         "null file_size is none"},
        {read_back(R"({"images":[{"image_path":"/a","thumb_path":"/t","file_size":-1}]})"), "error: invalid value",
         "negative size fails the batch"},
        {read_back(R"({"images":[{"image_path":"/a","thumb_path":"/t","file_size":1.5}]})"),
         "error: invalid type: floating point `1.5`", "fractional size fails the batch"},
        {read_back(R"({"images":[{"image_path":"/a","thumb_path":"/t"},{"image_path":"/b"}]})"),
         "error: missing field `thumb_path`", "one entry without thumb_path fails the batch"},
        {read_back(R"({"images":[{"image_path":"/a","image_path":"/b","thumb_path":"/t"}]})"),
         "error: duplicate field `image_path`", "repeated key"},
        {read_back(R"({})"), "error: missing field `images`", "images required"},
        {read_back(R"({"images":[]})"), R"({"images":[]})", "empty list is valid"},
        {read_back("{\"images\":[]} \r\n\t"), R"({"images":[]})", "trailing whitespace"},
        {read_back(R"({"images":[]} {})"), "error: trailing characters", "a second value"},
        {read_back(R"({"images":[],"x":)" + std::string(200, '[') + std::string(200, ']') + "}"),
         "error: recursion limit exceeded", "nesting limit inside a skipped value"},
    });
}

TEST(TaskPayloads, BatchCompletion) {
    // b1 has an invalid path in the middle, b2 is all valid, and b3 has no paths, so nothing in it
    // can fail and it counts as complete. The id "missing" is asked for but not in the map, and
    // must not be reported.
    const std::map<std::string, std::vector<std::string>> pending = {
        {"b1", {"/a", "/bad", "/c"}}, {"b2", {"/a", "/c"}}, {"b3", {}}};
    std::vector<std::string> looked_at;
    auto valid = [&](const std::string& p) {
        looked_at.push_back(p);
        return p != "/bad";
    };
    auto done = qm::batch_is_complete(pending, {"b1", "b2", "b3", "missing"}, valid);
    // Compared as a set, so the order of the returned ids is left open.
    EXPECT_EQ(std::set<std::string>(done.begin(), done.end()), (std::set<std::string>{"b2", "b3"}));
    // b1 ends at /bad without asking about its /c; b2 then asks about /a afresh, so answers are
    // not remembered between batches.
    EXPECT_EQ(looked_at, (std::vector<std::string>{"/a", "/bad", "/a", "/c"})) << "stops at the first miss";
    EXPECT_TRUE(qm::batch_is_complete({}, {"b1"}, valid).empty()) << "an empty map completes nothing";
}
