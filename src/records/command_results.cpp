/*
 * Builds compact JSON for answers that are not records: a two-number array and a quoted string.
 */
#include "records/command_results.hpp"

namespace qm {

std::string thumbnail_generation_counts_text(std::uint64_t first, std::uint64_t second) {
    return json::to_text(std::vector<std::uint64_t>{first, second});
}

std::string string_result_text(std::string_view text) { return json::to_text(std::string(text)); }

}  // namespace qm
