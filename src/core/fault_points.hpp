// fault_points: named places in multi-step writes where a test run may have the process die as
// a kill -9 there would, so the crash tests can aim at the narrow windows timed kills rarely hit.
//
// QUILLMERE_TEST_KILL_AT="name" or "name:N" (die at the Nth pass, counted from 1) arms one
// point; the variable is read once, on the first pass of any point. Unset or empty: every point
// is a relaxed atomic load and nothing else. Before dying the process writes
// "quillmere: fault point NAME reached" to stderr, so a test can tell the point was hit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::core {

struct ArmedFaultPoint {
    std::string name;
    unsigned pass = 1;
};
// Pure, for tests: "name" or "name:N" with N >= 1; anything else arms nothing.
std::optional<ArmedFaultPoint> parse_kill_at(std::optional<std::string_view> value);

void fault_point(std::string_view name);

}  // namespace qm::core
