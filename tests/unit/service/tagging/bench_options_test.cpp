// The benchmark's command line: the option rules and the two value readers, one case a row.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/tagging/bench_options.hpp"

namespace {

using namespace qm::service;

// A refused text gives the default 0.26 and no error, so 0.26 in the expected column means
// "refused". Signs, blanks and digits are judged strictly: one optional sign, and nothing before
// or after the number.
TEST(BenchOptions, ThresholdReadsDecimalNumbersAndNothingElse) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* text;
        float expected;
        const char* why;
    } cases[] = {
        {"0.5", 0.5f, "plain"},
        {"+0.5", 0.5f, "a leading plus"},
        {"-1", -1.0f, "negative"},
        {".5", 0.5f, "no integer digits"},
        {"3.", 3.0f, "no fraction digits"},
        {"2E-1", 0.2f, "exponent, capital E"},
        {"1e39", inf, "past the float range: infinity"},
        {"-1e39", -inf, "past the float range below: minus infinity"},
        {"INF", inf, "inf in any case"},
        {"+Infinity", inf, "infinity with a plus"},
        {"+-1", 0.26f, "two signs"},
        {"+-inf", 0.26f, "two signs before inf"},
        {"-+1", 0.26f, "two signs the other way"},
        {"nan(1)", 0.26f, "nan with a payload"},
        {"", 0.26f, "empty"},
        {"+", 0.26f, "a sign alone"},
        {".", 0.26f, "a point alone"},
        {"1e", 0.26f, "an exponent without digits"},
        {" 1", 0.26f, "a leading blank"},
        {"1 ", 0.26f, "a trailing blank"},
        {"0x10", 0.26f, "hexadecimal"},
        {"abc", 0.26f, "not a number"},
    };
    // Exact comparison works for the infinities too. NaN equals nothing, not even itself, so the
    // two accepted NaN spellings are checked separately below.
    for (const auto& c : cases) EXPECT_EQ(parse_bench_threshold(c.text), c.expected) << c.text << ": " << c.why;
    EXPECT_TRUE(std::isnan(parse_bench_threshold("NaN")));
    EXPECT_TRUE(std::isnan(parse_bench_threshold("+nan")));
}

// The default 5 marks a refused text. The largest 64-bit value is still read, and one more is
// refused instead of wrapping round to 0.
TEST(BenchOptions, TopKReadsAnUnsignedDecimal) {
    struct Case {
        const char* text;
        std::uint64_t expected;
    } cases[] = {{"3", 3}, {"+3", 3}, {"0", 0}, {"18446744073709551615", UINT64_MAX},
                 {"18446744073709551616", 5}, {"-1", 5}, {"+-1", 5}, {"", 5}, {"3x", 5}, {"x", 5}};
    for (const auto& c : cases) EXPECT_EQ(parse_bench_top_k(c.text), c.expected) << c.text;
}

TEST(BenchOptions, OptionsConsumeTheirValuesAndTheLastOneWins) {
    // The views point at string literals, so values that refer to the arguments stay valid after
    // the vector is gone.
    auto read = [](std::vector<std::string_view> args) { return read_bench_options(args); };
    const auto none = read({});
    EXPECT_EQ(none.top_k, 5u);
    EXPECT_EQ(none.threshold, 0.26f);
    EXPECT_FALSE(none.out);
    // "extra" belongs to no option and is passed over without stopping the reading. The second
    // --topk replaces the 2 with 7.
    const auto some = read({"extra", "--topk", "2", "--out", "a.json", "--topk", "7", "--threshold", "0.4"});
    EXPECT_EQ(some.top_k, 7u);
    EXPECT_EQ(some.threshold, 0.4f);
    EXPECT_EQ(some.out, "a.json");
    EXPECT_FALSE(read({"--out"}).out) << "an option at the end has no value";
    EXPECT_EQ(read({"--out", "--topk"}).out, "--topk") << "the next argument is the value, whatever it is";
    EXPECT_EQ(read({"--TOPK", "3"}).top_k, 5u) << "options are case-sensitive";
}

}  // namespace
