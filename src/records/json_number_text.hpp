// json_number_text: the text of JSON numbers: integers, and floats as the shortest text that
// reads back to the same value of their width (an f32 0.85 stays "0.85"), integral ones with
// ".0", non-finite ones null where a value is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm::json {

// Shortest round-trip decimal text of a finite float ("3.0", "0.85", "1e20", "1.5e-7").
std::string format_f32(float v);
std::string format_f64(double v);

// Pieces of compact text for Writer::raw_value, each the bytes the writer writes for that value,
// returning the end of what it wrote.
inline constexpr std::size_t kNumberRoom = 32;  // the most a number takes
char* u64_to(char* p, std::uint64_t v);
char* i64_to(char* p, std::int64_t v);
char* f32_to(char* p, float v);  // null when not finite
char* f64_to(char* p, double v);

}  // namespace qm::json
