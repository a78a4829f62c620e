/*
 * Tables of raw values are run through the parsers for environment switches, with nullopt standing
 * for an unset variable. The parsers take the value as an argument, so no test has to change the
 * real environment. Their rules differ on purpose in the tables: one trims white space and the
 * others do not, and each has its own answer for unusable text.
 */
#include <gtest/gtest.h>

#include "core/env_switches.hpp"

using namespace qm::core;
using std::nullopt;
using Opt = std::optional<std::string_view>;

TEST(EnvSwitches, EmbedNoDegrade) {
    struct Case { Opt value; bool expected; const char* why; };
    // Off unless the value is exactly 1 or the word true in any case.
    const Case cases[] = {
        {nullopt, false, "unset"},
        {"1", true, "one"},
        {"TRUE", true, "true in capitals"},
        {"tRuE", true, "any case"},
        {" 1", false, "nothing is trimmed"},
        {"true ", false, "nothing is trimmed at the end either"},
        {"yes", false, "other words"},
        {"0", false, "zero"},
        {"", false, "empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_embed_no_degrade(c.value), c.expected) << c.why;
}

TEST(EnvSwitches, PhaseMode) {
    struct Case { Opt value; bool expected; const char* why; };
    // The reverse default: on unless the trimmed value is 0 or false, so an unknown word such as
    // no leaves it on.
    const Case cases[] = {
        {nullopt, true, "unset"},
        {" False ", false, "trimmed, any case"},
        {"0", false, "zero"},
        {"\t0\n", false, "white space of any kind is trimmed"},
        {"no", true, "no is not a switch"},
        {"", true, "empty"},
        {"00", true, "only a single zero"},
        {"falsey", true, "only the whole word"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_phase_mode(c.value), c.expected) << c.why;
}

TEST(EnvSwitches, BackgroundDuty) {
    struct Case { Opt value; double expected; const char* why; };
    // Two outcomes must be kept apart. A finite number outside 0.05 to 1.0 is moved to the nearer
    // limit, so -3 gives 0.05, while text that is no finite decimal number gives the default 0.75;
    // inf is therefore 0.75 and not 1.0.
    const Case cases[] = {
        {nullopt, 0.75, "unset"},
        {"0.01", 0.05, "raised to the floor"},
        {"2", 1.0, "lowered to the ceiling"},
        {"0.5", 0.5, "in range"},
        {"abc", 0.75, "letters"},
        {" 0.5", 0.75, "no surrounding spaces"},
        {"0.5 ", 0.75, "no trailing spaces"},
        {"nan", 0.75, "not-a-number has no duty"},
        {"NaN", 0.75, "in any spelling"},
        {"inf", 0.75, "infinity neither"},
        {"-inf", 0.75, "nor its negative"},
        {"1e400", 0.75, "out of the double range"},
        {"-3", 0.05, "negative values are raised"},
        {"+0.25", 0.25, "a leading plus"},
        {"+-0.25", 0.75, "but not two signs"},
        {".5", 0.5, "no leading digit"},
        {"1e-1", 0.1, "exponent form"},
        {"0x0.8", 0.75, "hex is not decimal"},
        {"", 0.75, "empty"},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(parse_bg_duty(c.value), c.expected) << c.why << " [" << c.value.value_or("<unset>") << "]";
}

TEST(EnvSwitches, TestPowerRoot) {
    using Path = std::optional<std::filesystem::path>;
    struct Case { Opt value; Path expected; const char* why; };
    // Anything but an absolute path gives nullopt; the leading space in " /tmp/fake" is enough to
    // make it relative.
    const Case cases[] = {
        {nullopt, nullopt, "unset: the real /"},
        {"", nullopt, "empty"},
        {"fake/root", nullopt, "a relative folder would depend on the working folder"},
        {" /tmp/fake", nullopt, "nothing is trimmed"},
        {"/tmp/qm-e2e.x/power", std::filesystem::path("/tmp/qm-e2e.x/power"), "an absolute folder"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_test_power_root(c.value), c.expected) << c.why;
}
