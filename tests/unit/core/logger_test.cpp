/*
 * Runs the default log filter over target and level pairs: targets inside the quillmere_lib module
 * tree pass at info but not at debug, while a foreign target, or one that merely shares the
 * prefix, is dropped at info.
 */
#include <gtest/gtest.h>

#include "core/logger.hpp"

using qm::log::Level;

TEST(LoggerDefaultFilter, PassesAppInfoAndDropsOthers) {
    struct Case { const char* target; Level level; bool passes; const char* why; };
    const Case cases[] = {
        {"quillmere_lib::db", Level::info, true, "own target at info"},
        {"quillmere_lib::db", Level::debug, false, "own target at debug"},
        {"quillmere_lib", Level::info, true, "the root itself"},
        {"quillmere_library", Level::info, false, "a prefix that is not a module boundary"},
        {"hyper", Level::info, false, "foreign target at info"},
        {"hyper", Level::warn, true, "foreign target at warn"},
    };
    for (const auto& c : cases) EXPECT_EQ(qm::log::enabled(c.target, c.level), c.passes) << c.why;
}
