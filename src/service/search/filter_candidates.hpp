// filter_candidates: the values the filter panel offers: every camera model, every city and the
// city -> district tree with photo counts. The two library reads are the database's
// distinct-camera and place-tree queries; each keeps its own error text.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "db/sql/library_database.hpp"
#include "platform/error.hpp"
#include "records/command_results.hpp"

namespace qm::service {

struct FilterSources {
    std::function<Result<std::vector<std::string>>()> cameras;     // distinct non-empty, byte order
    std::function<Result<std::vector<CityCount>>()> location_tree;  // cities and districts by name
};

// Cameras first: their failure stops before the place tree is read. locations = the tree's cities.
Result<FilterCandidates> collect_filter_candidates(const FilterSources& sources);
// Over the library's own queries; the application's library answers from the summaries' cache
// while it is unchanged (summary_cache).
Result<FilterCandidates> library_filter_candidates(db::LibraryDatabase& db);

}  // namespace qm::service
