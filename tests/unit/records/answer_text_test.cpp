// json::Text, the written JSON that answers, events and channel messages carry, and the records
// whose writers it carries (the channel's envelope around it: throttled_channel_test).
#include <gtest/gtest.h>

#include <cmath>

#include "records/blurhash_ready.hpp"
#include "records/json_text.hpp"
#include "records/status_records.hpp"
#include "records/watch_states.hpp"
#include "render_case.hpp"

using qm::json::Text;
using qm::json::Value;

TEST(AnswerText, KeepsWhatItsWriterWroteAndATreeInItsOwnForm) {
    qm::SystemLoad load;
    // Widened to a double, 0.85f is about 0.8500000238, and that tail would show up in the text if
    // the float were not written at its own precision.
    load.cpu_usage = 0.85f;
    load.memory_usage = 0.0026595814f;
    load.total_memory_mb = 16384.0f;
    // A record has two forms. written() puts its members in declared order, so cpu_usage comes
    // first, while to_value() builds a tree that sorts its keys, so active_permits does. The first
    // 20 characters of the dump are just enough to tell them apart.
    const RenderCase cases[] = {
        {Text().str(), "null", "an empty answer is null"},
        {Text(Value(3)).str(), "3", "a scalar is its own text"},
        {Text(Value{{"b", 1}, {"a", 0.85}}).str(), R"({"a":0.85,"b":1})", "a tree: keys in byte order"},
        {Text::raw(R"({"b":1,"a":0.85})").str(), R"({"b":1,"a":0.85})", "raw text is never re-sorted"},
        {qm::json::written(qm::AutoCategorizeState{}).str(), R"({"running":false,"done":0,"applied":0})",
         "the getter form, not {\"applied\":0,\"done\":0,\"running\":false}"},
        {qm::json::written(load).str(),
         R"({"cpu_usage":0.85,"memory_usage":0.0026595814,"process_memory_mb":0.0,"total_memory_mb":16384.0,)"
         R"("is_throttled":false,"max_concurrent":0,"active_permits":0,"active_workers":0,"gpu_available":false,)"
         R"("gpu_memory_mb":null})",
         "32-bit floats at their shortest float32 text"},
        {qm::json::dump(qm::json::to_value(load)).substr(0, 20), R"({"active_permits":0,)",
         "the event form stays the value form"},
        {qm::json::written(qm::MlConfig{{"/p"}, "auto", "", ""}).str(),
         R"({"image_dirs":["/p"],"compute_backend":"auto","model_download_url":"","model_download_url_txt":""})",
         "get_ml_config in declared order"},
    };
    expect_renders(cases);
}

TEST(AnswerText, ReadsBackAndCompares) {
    const Text t = Text::raw(R"({"z":1,"a":[true,null]})");
    // Read back as a tree, the text loses its written order, and the comparison is one of members:
    // z stands first in the text and last in the expected value.
    EXPECT_EQ(t.value(), (Value{{"a", {true, nullptr}}, {"z", 1}}));
    EXPECT_TRUE(Text().is_null());
    EXPECT_FALSE(t.is_null());
    EXPECT_TRUE(Text::raw("{").value().is_null()) << "unreadable text reads back as null, never throws";
    EXPECT_EQ(Text(Value("x")), Text::raw(R"("x")"));
    // The tree is written as {"a":2,"b":1}, so the two texts differ although they hold the same
    // members. Code that compares answers must build them in the same way on both sides.
    EXPECT_FALSE(Text::raw(R"({"b":1,"a":2})") == Text(Value{{"b", 1}, {"a", 2}})) << "bytes compare, not members";
}

TEST(BlurhashReady, ItemsInComputedOrderThenDone) {
    // In the first row /b.jpg is given before /a.jpg, so a sort by path would change the text. In
    // the last row the empty hash is still written and not left out.
    const RenderCase cases[] = {
        {qm::json::written(qm::BlurhashReady{{{"/b.jpg", "LEHV6nWB2yk8pyo0"}, {"/a.jpg", "L6PZfSi_.AyE_3t7"}}, true}).str(),
         R"({"items":[{"path":"/b.jpg","hash":"LEHV6nWB2yk8pyo0"},{"path":"/a.jpg","hash":"L6PZfSi_.AyE_3t7"}],"done":true})",
         "items before done, each path before its hash, nothing sorted"},
        {qm::json::written(qm::BlurhashReady{}).str(), R"({"items":[],"done":false})", "an empty batch"},
        {qm::json::written(qm::BlurhashReady{{{"/\"q\".jpg", ""}}, false}).str(),
         R"({"items":[{"path":"/\"q\".jpg","hash":""}],"done":false})", "paths are escaped"},
    };
    expect_renders(cases);
}
