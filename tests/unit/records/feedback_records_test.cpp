/*
 * Checks the text of feedback and window-state records in both directions. The writers give a
 * compact list, indented files and a key-sorted value form; the decoders take text and return
 * either the record or an error. A missing screenshot reads as absent, while a missing message or
 * maximized is an error.
 */
#include "records/feedback_records.hpp"

#include <limits>

#include "unit/records/read_case.hpp"
#include "unit/records/render_case.hpp"

namespace json = qm::json;

TEST(FeedbackRecords, Writers) {
    // The message holds non-ASCII text, which is written as it is, and a line break, which must be
    // escaped. The negative timestamp shows that the field is signed.
    qm::Feedback bug{qm::FeedbackCategory::bug, "崩溃了\n", std::nullopt, "1.2.0", "Debian 12", -3};
    qm::Feedback idea{qm::FeedbackCategory::suggestion, "m", std::string("data:image/png;base64,AA=="), "1", "os",
                      1700000000};
    // Filled by position: x, y, width, height, maximized. The whole-number width is written as
    // 1280.0, so the text still shows a float.
    qm::SavedWindowState win{-20, 15, 1280, 800.5, true};
    // Infinity has no JSON number, so the width has to come out as null.
    qm::SavedWindowState inf_width{0, 0, std::numeric_limits<double>::infinity(), 1, false};
    // File texts keep declared order, x first, while the dump of to_value sorts, height first. The
    // last row cuts 14 characters starting at the quoted width key: 7 for the key, then a colon, a
    // space, null and the comma.
    const RenderCase cases[] = {
        {qm::feedback_list_text({idea, bug}),
         R"([{"category":"suggestion","message":"m","screenshot":"data:image/png;base64,AA==","app_version":"1",)"
         R"("os":"os","timestamp":1700000000},{"category":"bug","message":"崩溃了\n","screenshot":null,)"
         R"("app_version":"1.2.0","os":"Debian 12","timestamp":-3}])",
         "list: order kept, screenshot null when absent"},
        {qm::feedback_file_text(bug),
         "{\n  \"category\": \"bug\",\n  \"message\": \"崩溃了\\n\",\n  \"screenshot\": null,\n"
         "  \"app_version\": \"1.2.0\",\n  \"os\": \"Debian 12\",\n  \"timestamp\": -3\n}",
         "feedback file: pretty"},
        {qm::window_state_file_text(win),
         "{\n  \"x\": -20,\n  \"y\": 15,\n  \"width\": 1280.0,\n  \"height\": 800.5,\n  \"maximized\": true\n}",
         "window-state file: pretty, declared order"},
        {json::dump(json::to_value(win)), R"({"height":800.5,"maximized":true,"width":1280.0,"x":-20,"y":15})",
         "window-state event: keys sorted"},
        {qm::window_state_file_text(inf_width).substr(qm::window_state_file_text(inf_width).find("\"width\""), 14),
         "\"width\": null,", "non-finite width null"},
    };
    expect_renders(cases);
}

TEST(FeedbackRecords, Readers) {
    using qm::decode_feedback, qm::decode_window_state;
    // Spelled exactly as the compact writer gives it, so the text is both the input of the first
    // row and the wanted result of the first two; the second row leaves screenshot out and
    // shuffles the keys.
    const std::string bug = R"({"category":"bug","message":"m","screenshot":null,"app_version":"1","os":"o","timestamp":5})";
    // Missing keys are reported in declared order, not the input's: with message and app_version
    // both gone, message is named. Integer limits are tested one step beyond, at 2^63 for
    // timestamp and 2^31 for x. Array form needs one element per field, six for Feedback and five
    // for SavedWindowState, so two are too few and a seventh counts as trailing text.
    expect_reads({
        {outcome(decode_feedback(bug)), bug, "round trip"},
        {outcome(decode_feedback(R"({"timestamp":5,"os":"o","app_version":"1","message":"m","category":"bug","future":[1]})")),
         bug, "missing screenshot, any key order, an extra key"},
        {outcome(decode_feedback(R"({"category":"Bug","message":"m","app_version":"1","os":"o","timestamp":5})")),
         "error: unknown variant `Bug`, expected one of `bug`, `suggestion`, `question`", "category words exact"},
        {outcome(decode_feedback(R"({"category":1,"message":"m","app_version":"1","os":"o","timestamp":5})")),
         "error: invalid type: integer `1`, expected variant identifier", "category must be a word"},
        {outcome(decode_feedback(R"({"category":"bug","message":"m","app_version":"1","os":"o","timestamp":5.0})")),
         "error: invalid type: floating point `5.0`, expected i64", "float timestamp"},
        {outcome(decode_feedback(R"({"category":"bug","message":"m","app_version":"1","os":"o","timestamp":9223372036854775808})")),
         "error: invalid value: integer `9223372036854775808`, expected i64", "timestamp beyond i64"},
        {outcome(decode_feedback(R"({"category":"bug","os":"o","timestamp":5})")), "error: missing field `message`",
         "the first missing key in table order"},
        {outcome(decode_feedback(R"({"category":"bug","category":"bug"})")), "error: duplicate field `category`",
         "repeated key"},
        {outcome(decode_feedback(R"(["question","m",null,"1","o",5])")),
         R"({"category":"question","message":"m","screenshot":null,"app_version":"1","os":"o","timestamp":5})",
         "array form"},
        {outcome(decode_feedback(R"(["bug","m"])")), "error: invalid length 2, expected struct Feedback with 6 elements",
         "short array"},
        {outcome(decode_feedback(R"(["bug","m",null,"1","o",5,6])")), "error: trailing characters", "long array"},
        {outcome(decode_feedback("")), "error: EOF while parsing a value", "empty file"},
        {outcome(decode_window_state(" \n\t")), "error: EOF while parsing a value", "only blanks"},
        {outcome(decode_window_state(R"({"x":-5,"y":-7,"width":800,"height":600.5,"maximized":false})")),
         R"({"x":-5,"y":-7,"width":800.0,"height":600.5,"maximized":false})", "negative position; integer width"},
        {outcome(decode_window_state(R"([1,2,3,4,true])")), R"({"x":1,"y":2,"width":3.0,"height":4.0,"maximized":true})",
         "array of five"},
        {outcome(decode_window_state(R"([1,2,3,4])")),
         "error: invalid length 4, expected struct SavedWindowState with 5 elements", "array of four"},
        {outcome(decode_window_state(R"({"x":1,"y":2,"width":3,"height":4})")), "error: missing field `maximized`",
         "maximized required"},
        {outcome(decode_window_state(R"({"x":2147483648,"y":0,"width":1,"height":1,"maximized":true})")),
         "error: invalid value: integer `2147483648`, expected i32", "x beyond i32"},
        {outcome(decode_window_state(R"({"x":1.5,"y":0,"width":1,"height":1,"maximized":true})")),
         "error: invalid type: floating point `1.5`, expected i32", "fractional x"},
        {outcome(decode_window_state(R"({"x":1,"y":0,"width":1,"height":1,"maximized":1})")),
         "error: invalid type: integer `1`, expected a boolean", "maximized strict"},
        {outcome(decode_window_state(R"({"x":1,"y":0,"width":1,"height":1,"maximized":true} ,)")),
         "error: trailing characters at line 1 column", "text after the value, with its position"},
    });
}
