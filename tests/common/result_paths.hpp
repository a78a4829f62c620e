// result_paths: the paths of a result list in order, the form most search checks compare.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "records/search_records.hpp"

namespace qm_test {

inline std::vector<std::string> paths(std::span<const qm::SearchResult> results) {
    std::vector<std::string> out;
    out.reserve(results.size());
    for (const auto& r : results) out.push_back(r.path);
    return out;
}

}  // namespace qm_test
