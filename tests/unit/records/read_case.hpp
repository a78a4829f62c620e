// Reader rows: the outcome of one read rendered as text, against either the exact rendering
// of the record read or the start of the error text ("error: ...").
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "records/json_codec.hpp"

struct ReadCase {
    std::string got;
    std::string want;
    const char* why;
};

inline void expect_reads(std::initializer_list<ReadCase> cases) {
    for (const auto& c : cases) {
        if (c.want.starts_with("error: ")) EXPECT_TRUE(c.got.starts_with(c.want)) << c.why << "\n  got: " << c.got;
        else EXPECT_EQ(c.got, c.want) << c.why;
    }
}

inline qm::json::Value value_of(std::string_view text) {
    auto v = qm::json::parse_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : qm::json::Value();
}

// A result as its compact text (declared order), or "error: <message>".
template <class T>
std::string outcome(const qm::Result<T>& r) {
    if (!r) return "error: " + r.error().message;
    return qm::json::to_text(*r);
}
