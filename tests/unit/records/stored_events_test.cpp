/*
 * Pins the text written for moments and analytics events, and what the readers accept or refuse.
 * Each read is turned into one string: the record written out again, or "error: " and the message.
 * A success must match in full, an error only from its start. Since an accepted input is compared
 * after rewriting, the rows show it normalised: arrays become objects, unknown keys vanish and
 * absent options turn into null. Moments and single analytics events are read from text, the event
 * lists from an already parsed value.
 */
#include "records/stored_events.hpp"

#include "unit/records/read_case.hpp"
#include "unit/records/render_case.hpp"

namespace json = qm::json;

namespace {

// One moment without the surrounding brackets, so that rows can wrap it or put a second one behind
// it. It is compact and in declared order, which lets the same text serve as input and as expected
// output; reordering its keys would break the round trip.
const char* kMoment = R"({"id":"m1","title":"周末","start":"2024-05-01","end":"2024-05-02","photos":["/a","/b"],)"
                      R"("cover":"/a","scene":"beach"})";

// Writes the list back with moments_text, so a round trip covers the file's own reader and writer
// as a pair.
std::string moments_outcome(std::string_view text) {
    auto r = qm::parse_moments(text);
    if (!r) return "error: " + r.error().message;
    return qm::moments_text(*r);
}

template <class T>
std::string events_outcome(const qm::Result<std::vector<T>>& r) {
    if (!r) return "error: " + r.error().message;
    return json::to_text(*r);
}

}  // namespace

TEST(StoredEvents, Writers) {
    qm::AnalyticsEvent bare{"open", std::nullopt, -5, "s1"};
    // The properties are parsed with q before n but come out with n first, because a parsed object
    // keeps its keys sorted. The numbers keep their kind: 1 stays an integer beside 2.5.
    qm::AnalyticsEvent with{"search", value_of(R"({"q":"cat","n":[1,2.5]})"), 1700000000000, "s2"};
    // The event line ends in a line feed that belongs to the text, while the moments text has
    // none.
    const RenderCase cases[] = {
        {qm::moments_text({{"m1", "周末", "2024-05-01", "2024-05-02", {"/a", "/b"}, "/a", "beach"}}),
         std::string("[") + kMoment + "]", "moments.json: compact array, declared order"},
        {qm::moments_text({}), "[]", "no moments"},
        {qm::analytics_event_line(bare), "{\"event\":\"open\",\"properties\":null,\"timestamp\":-5,\"session_id\":\"s1\"}\n",
         "event line: properties null, signed timestamp, line feed"},
        {qm::analytics_event_line(with),
         "{\"event\":\"search\",\"properties\":{\"n\":[1,2.5],\"q\":\"cat\"},\"timestamp\":1700000000000,"
         "\"session_id\":\"s2\"}\n",
         "properties written as the value it is"},
    };
    expect_renders(cases);
}

// Every reader is all or nothing: one bad element gives an error and no partial list. The array
// forms differ in strictness. An analytics event needs all four places, with null standing in for
// absent properties, although the object form may leave that key out. A behaviour event may stop
// after its first element; target then becomes "" and detail and ts null.
TEST(StoredEvents, Readers) {
    // 9223372036854775808 is 2^63, one more than an i64 can hold, while its negative is the lowest
    // i64 and must read. A fraction is refused as a wrong type, an integer out of range as a wrong
    // value. The last row names no length, since an error has to match only as far as the expected
    // text goes.
    expect_reads({
        {moments_outcome(std::string("[") + kMoment + "]"), std::string("[") + kMoment + "]", "moments round trip"},
        {moments_outcome(R"([["m1","t","s","e",["/a"],"/a","x"]])"),
         R"([{"id":"m1","title":"t","start":"s","end":"e","photos":["/a"],"cover":"/a","scene":"x"}])", "array form"},
        {moments_outcome(R"([{"id":"m1","title":"t","start":"s","end":"e","photos":[],"cover":""}])"),
         "error: missing field `scene`", "a moment without scene fails the file"},
        {moments_outcome(std::string("[") + kMoment + R"(,{"id":"m2","title":"t","start":"s","end":"e","photos":"/a",)"
                                                      R"("cover":"","scene":""}])"),
         "error: invalid type: string \"/a\", expected a sequence", "photos as a single string"},
        {moments_outcome(std::string("[") + kMoment + "] x"), "error: trailing characters", "text after the array"},
        {outcome(qm::parse_analytics_event(R"({"event":"e","timestamp":1,"session_id":"s","zz":0})")),
         R"({"event":"e","properties":null,"timestamp":1,"session_id":"s"})", "no properties; unknown key"},
        {outcome(qm::parse_analytics_event(R"({"event":"e","timestamp":1.5,"session_id":"s"})")),
         "error: invalid type: floating point `1.5`, expected i64", "fractional timestamp"},
        {outcome(qm::parse_analytics_event(R"({"event":"e","session_id":"s"})")), "error: missing field `timestamp`",
         "timestamp required"},
        {outcome(qm::parse_analytics_event(R"({"event":"e","timestamp":9223372036854775808,"session_id":"s"})")),
         "error: invalid value: integer `9223372036854775808`, expected i64", "beyond i64"},
        {outcome(qm::parse_analytics_event(R"(["e",null,-9223372036854775808,"s"])")),
         R"({"event":"e","properties":null,"timestamp":-9223372036854775808,"session_id":"s"})",
         "array form, lowest timestamp"},
        {outcome(qm::parse_analytics_event(R"(["e",null,1])")), "error: invalid length 3", "array form needs all four"},
        {outcome(qm::parse_analytics_event(R"(["e",[true],1,"s"])")),
         R"({"event":"e","properties":[true],"timestamp":1,"session_id":"s"})", "properties of any kind"},
        {events_outcome(qm::analytics_events_from_value(value_of(R"([{"event":"e","timestamp":1,"session_id":"s"},
            ["f",{"k":1},2,"t"]])"))),
         R"([{"event":"e","properties":null,"timestamp":1,"session_id":"s"},)"
         R"({"event":"f","properties":{"k":1},"timestamp":2,"session_id":"t"}])",
         "events argument: objects and arrays mixed"},
        {events_outcome(qm::behavior_events_from_value(value_of(R"([{"event":"click"},["click"]])"))),
         R"([{"event":"click","target":"","detail":null,"ts":null},{"event":"click","target":"","detail":null,"ts":null}])",
         "behaviour event with only event, object and array alike"},
        {events_outcome(qm::behavior_events_from_value(value_of(R"([{"event":"rate","target":"/a","detail":{"v":3},"ts":-7}])"))),
         R"([{"event":"rate","target":"/a","detail":{"v":3},"ts":-7}])", "negative ts reads"},
        {events_outcome(qm::behavior_events_from_value(value_of(R"([{"event":"a"},{"event":"b","ts":1.5}])"))),
         "error: invalid type: floating point `1.5`, expected i64", "one fractional ts fails the whole argument"},
        {events_outcome(qm::behavior_events_from_value(value_of(R"([{"target":"x"}])"))), "error: missing field `event`",
         "event required"},
        {events_outcome(qm::behavior_events_from_value(value_of(R"([["a","b",null,1,2]])"))), "error: invalid length",
         "more than four elements"},
    });
}
