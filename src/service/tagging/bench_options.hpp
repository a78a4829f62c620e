// bench_options: the command line of the fernhollow benchmark, read left to right after the
// program name: `--topk N`, `--threshold T`, `--out FILE`, each consuming the next argument; an
// option with nothing after it and every other argument are skipped; the last occurrence wins;
// a value that does not read gives the default (5, 0.26) without a message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::service {

struct BenchOptions {
    std::uint64_t top_k = 5;
    float threshold = 0.26f;
    std::optional<std::string> out;
};

BenchOptions read_bench_options(std::span<const std::string_view> args);

// An unsigned decimal (a leading "+" allowed) that fits 64 bits, else 5.
std::uint64_t parse_bench_top_k(std::string_view value);
// A decimal floating-point number (sign, digits with an optional point, an optional exponent;
// or inf, infinity, nan in any case), rounded to the nearest float, past its range to infinity
// or zero; anything else 0.26.
float parse_bench_threshold(std::string_view value);

}  // namespace qm::service
