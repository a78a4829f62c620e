// A rendered text and the exact text it must be; one row of a record table.
#pragma once

#include <gtest/gtest.h>

#include <string>

struct RenderCase {
    std::string got;
    std::string want;
    const char* why;
};

template <std::size_t N>
void expect_renders(const RenderCase (&cases)[N]) {
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.why;
}
