/*
 * Checks the governor's two thresholds on their way between JSON text, memory and disk. Text goes
 * through parse_governor_config, an already parsed value through governor_config_from_value, and
 * governor_config_writer produces text that the parser must read back to the same floats. The file
 * tests put load_governor_config and save_governor_config on top of that, inside a folder from
 * FakeRoot. Parsing reports a failure with a message, while loading answers it with the defaults
 * 0.85 and 0.8.
 */
#include <cmath>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/governor/governor.hpp"
#include "core/governor/governor_config.hpp"
#include "core/shared_state.hpp"
#include "core/governor/user_activity.hpp"
#include "common/fake_root.hpp"
#include "records/json_text.hpp"

namespace {

using qm::ResourceGovernorConfig;
using qm::test::FakeRoot;

TEST(GovernorConfigRecord, ReadsTheDocumentsTheFileMayHold) {
    // error_names is text that the message of a refused document has to contain, which ties a
    // missing or repeated key to its name.
    struct Case { const char* text; bool ok; float cpu; float memory; const char* error_names; const char* why; };
    // Shape is strict but range is not: 250 is read as it stands, while a third array element, a
    // repeated known key or text after the value refuses the document. In the array form the CPU
    // figure comes first, so [0.7, 0.6] means cpu 0.7 and memory 0.6.
    const Case cases[] = {
        {R"({"cpu_threshold": 1, "memory_threshold": 0.8})", true, 1.0f, 0.8f, "", "integer and fraction"},
        {"{\n  \"cpu_threshold\": 0.85,\n  \"memory_threshold\": 0.8\n}\n", true, 0.85f, 0.8f, "", "the written form"},
        {R"([0.7, 0.6])", true, 0.7f, 0.6f, "", "array form"},
        {R"({"cpu_threshold": -1, "memory_threshold": 250})", true, -1.0f, 250.0f, "", "no bounds on reading"},
        {R"({"cpu_threshold": 5e-1, "memory_threshold": 0.5, "gpu_threshold": [1, {"a": 2}]})", true, 0.5f, 0.5f, "",
         "exponent; an extra key is skipped"},
        {R"({"other": {"cpu_threshold": 1, "cpu_threshold": 2}, "cpu_threshold": 0.5, "memory_threshold": 0.6})", true,
         0.5f, 0.6f, "", "repeats inside a skipped value do not count"},
        {" \t\r\n[1, 2] \n", true, 1.0f, 2.0f, "", "JSON whitespace around the value"},
        {R"({})", false, 0, 0, "cpu_threshold", "empty object names the first missing key"},
        {R"({"cpu_threshold": 0.9})", false, 0, 0, "memory_threshold", "second key missing"},
        {R"({"cpu_threshold": null, "memory_threshold": 0.8})", false, 0, 0, "", "null"},
        {R"({"cpu_threshold": "0.9", "memory_threshold": 0.8})", false, 0, 0, "", "a string"},
        {R"({"cpu_threshold": 0.9, "memory_threshold": 0.8, "memory_threshold": 0.7})", false, 0, 0, "memory_threshold",
         "duplicate key"},
        {R"({"CPU_THRESHOLD": 0.9, "memory_threshold": 0.8})", false, 0, 0, "cpu_threshold", "keys are case-sensitive"},
        {R"([0.7])", false, 0, 0, "", "array too short"},
        {R"([0.7, 0.6, 0.5])", false, 0, 0, "", "array too long"},
        {R"([0.7, true])", false, 0, 0, "", "array of a non-number"},
        {R"({"cpu_threshold": 0.9, "memory_threshold": 0.8} x)", false, 0, 0, "", "text after the value"},
        {R"({"cpu_threshold": 0.9, "memory_threshold": 0.8)", false, 0, 0, "", "truncated"},
        {"0.85", false, 0, 0, "", "a bare number"},
        {"", false, 0, 0, "", "empty file"},
    };
    for (const auto& c : cases) {
        auto parsed = qm::parse_governor_config(c.text);
        // The ASSERT ends the test on a wrong outcome, because the branches below would otherwise
        // read a value or an error that is not there.
        ASSERT_EQ(parsed.has_value(), c.ok) << c.why << ": " << (parsed ? "" : parsed.error().message);
        if (c.ok) {
            EXPECT_EQ(parsed->cpu_threshold, c.cpu) << c.why;
            EXPECT_EQ(parsed->memory_threshold, c.memory) << c.why;
        } else {
            EXPECT_NE(parsed.error().message.find(c.error_names), std::string::npos)
                << c.why << ": " << parsed.error().message;
        }
    }
}

// A parsed nlohmann object holds a key once, so repeated keys can only be caught by the text
// reader. What counts here is that key order is free and that a missing key still refuses the
// value.
TEST(GovernorConfigRecord, ValueReaderTakesObjectOrPair) {
    auto from = [](const char* text) { return qm::governor_config_from_value(nlohmann::json::parse(text)); };
    auto pair = from("[0.6, 0.7]");
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->cpu_threshold, 0.6f);
    EXPECT_EQ(pair->memory_threshold, 0.7f);
    EXPECT_TRUE(from(R"({"memory_threshold": 0.7, "cpu_threshold": 0.6})"));
    EXPECT_FALSE(from("\"0.6\""));
    EXPECT_FALSE(from(R"({"cpu_threshold": 0.6})"));
}

TEST(GovernorConfigRecord, WritesShortestFloatsAndNullForNonFinite) {
    // A float is written with the fewest digits that read back to it: 0.85f is about 0.85000002 as
    // a double, yet comes out as 0.85.
    EXPECT_EQ(qm::governor_config_writer({}), "{\n  \"cpu_threshold\": 0.85,\n  \"memory_threshold\": 0.8\n}");
    const float inf = std::numeric_limits<float>::infinity();
    // JSON has no NaN or infinity, so both become null. The reader refuses null, so this text does
    // not parse back into a config.
    EXPECT_EQ(qm::governor_config_writer({std::nanf(""), inf}),
              "{\n  \"cpu_threshold\": null,\n  \"memory_threshold\": null\n}");
    for (float v : {0.3f, 0.99f, 0.1f + 0.2f, 1e-7f, 123456.7f}) {
        auto back = qm::parse_governor_config(qm::governor_config_writer({v, v}));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->cpu_threshold, v) << "round trip of " << v;
    }
    EXPECT_EQ(qm::json::written(qm::ResourceGovernorConfig{}).str(), R"({"cpu_threshold":0.85,"memory_threshold":0.8})");
    // A whole number keeps its fraction part in the output, although the reader would also take a
    // plain 1.
    EXPECT_EQ(qm::governor_config_writer({1.0f, 0.5f}), "{\n  \"cpu_threshold\": 1.0,\n  \"memory_threshold\": 0.5\n}");
}

TEST(GovernorConfigFile, LoadFallsBackToDefaultsAndSaveReplaces) {
    FakeRoot root;
    const auto file = root.path() / "clip-quillmere" / "tarnwick" / "governor.json";
    auto cfg = qm::core::load_governor_config(file);
    EXPECT_EQ(cfg.cpu_threshold, 0.85f);
    EXPECT_EQ(cfg.memory_threshold, 0.8f);
    EXPECT_TRUE(std::filesystem::is_directory(root.path() / "clip-quillmere")) << "folder made on load";

    struct Case { const char* text; float cpu; float memory; const char* why; };
    // Fallback is all or nothing: the file with only cpu_threshold 0.7 loads as 0.85 and 0.8, not
    // as 0.7 with a default beside it.
    const Case cases[] = {
        {"[0.7, 0.6]", 0.7f, 0.6f, "array form"},
        {R"({"cpu_threshold": 0.7})", 0.85f, 0.8f, "one key only: both defaults"},
        {"{not json", 0.85f, 0.8f, "malformed"},
        {"", 0.85f, 0.8f, "empty"},
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(file.parent_path());
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is loaded.
        std::ofstream(file, std::ios::trunc) << c.text;
        cfg = qm::core::load_governor_config(file);
        EXPECT_EQ(cfg.cpu_threshold, c.cpu) << c.why;
        EXPECT_EQ(cfg.memory_threshold, c.memory) << c.why;
    }

    // With the folder gone, a successful save shows that it makes the missing folders itself.
    std::filesystem::remove_all(root.path() / "clip-quillmere");
    ASSERT_TRUE(qm::core::save_governor_config({0.5f, 0.6f}, file));
    cfg = qm::core::load_governor_config(file);
    EXPECT_EQ(cfg.cpu_threshold, 0.5f);
    EXPECT_EQ(cfg.memory_threshold, 0.6f);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

    // A file where the folder should be: the write fails with the system's message.
    const auto blocked = root.path() / "blocker" / "governor.json";
    std::ofstream(root.path() / "blocker") << "x";
    EXPECT_FALSE(qm::core::save_governor_config({}, blocked));
}

// The path is checked from its end upwards, so the test does not depend on where the folder above
// these three parts lies.
TEST(GovernorConfigFile, PathIsUnderTheRoamingFolder) {
    const auto path = qm::core::governor_config_path();
    EXPECT_EQ(path.filename(), "governor.json");
    EXPECT_EQ(path.parent_path().filename(), "tarnwick");
    EXPECT_EQ(path.parent_path().parent_path().filename(), "clip-quillmere");
}

}  // namespace
