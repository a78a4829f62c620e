/*
 * Tables for the filter that decides which log lines pass. Filter::parse() turns a comma-separated
 * string of directives into a filter or refuses the whole string, and enabled() then judges a
 * target and a level. choose_filter() sits on top: it takes the two environment values and falls
 * back to a default when the filter text is missing or does not parse.
 */
#include <gtest/gtest.h>

#include "core/log/log_filter.hpp"

using qm::log::choose_filter;
using qm::log::Filter;
using qm::log::Level;

TEST(LogFilter, DirectivesDecideByLongestModulePrefix) {
    struct Case {
        const char* filter;
        const char* target;
        Level level;
        bool passes;
        const char* why;
    };
    // With "warn,quillmere_lib=info" the bare warn covers targets that no other directive matches.
    // quillmere_lib::db matches the longer directive, so info passes. quillmere_library shares the
    // letters but has no :: after them, so it falls back to warn and info is dropped. The order of
    // directives matters only between equal targets, where the later one wins.
    const Case cases[] = {
        {"warn,quillmere_lib=info", "quillmere_lib::db", Level::info, true, "own target at info"},
        {"warn,quillmere_lib=info", "quillmere_lib::db", Level::debug, false, "own target at debug"},
        {"warn,quillmere_lib=info", "quillmere_lib", Level::info, true, "the root itself"},
        {"warn,quillmere_lib=info", "quillmere_library", Level::info, false, "not a module boundary"},
        {"warn,quillmere_lib=info", "hyper", Level::info, false, "foreign target at info"},
        {"warn,quillmere_lib=info", "hyper", Level::warn, true, "foreign target at warn"},
        {"warn,quillmere_lib=info,quillmere_lib::db=debug", "quillmere_lib::db::vec_store", Level::debug, true,
         "the deeper directive wins"},
        {"warn,quillmere_lib=info,quillmere_lib::db=debug", "quillmere_lib::ml", Level::debug, false,
         "a sibling keeps the parent's level"},
        {"quillmere_lib::db=off,quillmere_lib=trace", "quillmere_lib::db", Level::error, false, "off silences"},
        {"quillmere_lib=info", "other", Level::error, false, "no bare level: other targets off"},
        {"debug", "anything::at_all", Level::debug, true, "a bare level covers every target"},
        {"debug", "anything", Level::trace, false, "but not above it"},
        {"quillmere_lib", "quillmere_lib::x", Level::trace, true, "a bare target means everything"},
        {"INFO", "x", Level::info, true, "level names ignore case"},
        {" warn , quillmere_lib = debug ", "quillmere_lib::x", Level::debug, true, "spaces around parts"},
        {"warn,,quillmere_lib=info,", "quillmere_lib", Level::info, true, "empty parts are skipped"},
        {"x=debug,x=error", "x", Level::warn, false, "the later of two equal targets wins"},
        {"3", "x", Level::info, true, "numeric levels"},
    };
    for (const auto& c : cases) {
        const auto f = Filter::parse(c.filter);
        // Reading an empty optional would be undefined, so a row that fails to parse ends the test
        // here.
        ASSERT_TRUE(f.has_value()) << c.filter;
        EXPECT_EQ(f->enabled(c.target, c.level), c.passes) << c.filter << " / " << c.target << ": " << c.why;
    }
}

TEST(LogFilter, MalformedDirectivesAreRefused) {
    // One bad part spoils the whole string; nothing is applied in part. Empty parts are skipped
    // between real directives, but a string made of nothing else is refused. The last two entries
    // hold bytes outside ASCII, and the very last is not valid UTF-8 at all.
    for (const char* bad : {"", " , ", "quillmere_lib=loud", "=info", "a b=info", "[span]=info",
                            "quillmere_lib=info{field}", "x=6", "caf\xc3\xa9=info", "\xff"}) {
        EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
    }
}

TEST(LogFilter, ChoiceOfFilterFromTheEnvironmentValues) {
    struct Case {
        // An empty optional means the variable is unset, which is not the same as set to an empty
        // string. The values are passed in, so the real environment has no influence here.
        std::optional<std::string_view> log, debug;
        const char* target;
        Level level;
        bool passes;
        const char* why;
    };
    // The debug switch picks between two defaults, and only "1" and "true" turn it on, trimmed and
    // in any case. A filter that parses replaces whichever default was picked: "error" drops a
    // warning even with the switch on. One that does not parse leaves that default in force, as
    // the last row shows for an empty string.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "quillmere_lib::x", Level::debug, false, "default drops app debug"},
        {std::nullopt, std::nullopt, "quillmere_lib::x", Level::info, true, "default passes app info"},
        {std::nullopt, std::nullopt, "other", Level::info, false, "default drops foreign info"},
        {std::nullopt, " True ", "quillmere_lib::x", Level::debug, true, "QUILLMERE_DEBUG trimmed, any case"},
        {std::nullopt, "1", "quillmere_lib::x", Level::debug, true, "QUILLMERE_DEBUG=1"},
        {std::nullopt, "yes", "quillmere_lib::x", Level::debug, false, "yes is not a switch"},
        {std::nullopt, "1", "other", Level::info, false, "debug default keeps foreign at warn"},
        {"debug", std::nullopt, "other", Level::debug, true, "a valid filter replaces the default"},
        {"error", "1", "quillmere_lib::x", Level::warn, false, "replaces the debug default too"},
        {"not a filter!", std::nullopt, "quillmere_lib::x", Level::info, true, "invalid falls back"},
        {"not a filter!", std::nullopt, "quillmere_lib::x", Level::debug, false, "to the plain default"},
        {"", "1", "quillmere_lib::x", Level::debug, true, "empty falls back to the chosen default"},
    };
    for (const auto& c : cases) {
        // The choice yields a usable filter for each row, even an invalid one, so there is no
        // optional to check as there is with parse().
        EXPECT_EQ(choose_filter(c.log, c.debug).enabled(c.target, c.level), c.passes) << c.why;
    }
}
