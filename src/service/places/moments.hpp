// moments: photos taken close together in time (a span breaks where two consecutive photos lie
// more than the gap apart) and alike (single linkage by cosine similarity within a span),
// each group with its cover (sharp and typical), stored as moments.json.
// moments.json is replaced whole (temp file, flush, rename) under one writer lock, so a reader
// sees the old or the new list, never part of one. A file that does not parse is reported and
// left as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/date_queries.hpp"
#include "records/stored_events.hpp"

namespace qm::service {

struct MomentCandidate {
    std::string path;
    std::string datetime;    // as stored
    std::int64_t seconds = 0;  // the capture time read as if it were UTC: good for differences only
    double blur_score = -1;    // negative: not scored
};

struct MomentParams {
    std::int64_t time_gap_secs = 10800;
    float sim_threshold = 0.7f;
    std::uint64_t min_photos = 2;
    std::uint64_t max_photos = 50;
};

using VectorMap = std::unordered_map<std::string, std::vector<float>>;
using AllVectors = std::function<Result<std::vector<std::pair<std::string, std::vector<float>>>>()>;

// Nothing unless the text is exactly "YYYY-MM-DD HH:MM:SS" naming a real date and time.
std::optional<MomentCandidate> parse_capture_datetime(const db::MomentPhoto& row);

// Candidates in capture order. Spans of at least `parallel_from` members compute their links on
// the data-parallel pool; the groups, order and covers are the same either way.
std::vector<Moment> cluster_moments(const std::vector<MomentCandidate>& candidates, const VectorMap& vectors,
                                    const MomentParams& params, std::size_t parallel_from = 512);

// <roaming data folder>/quillmere/moments.json (the folder name does not follow the app name).
std::filesystem::path moments_json_path();

// Recomputes every moment and replaces `file` with them; the list, or the first failure's text.
Result<std::vector<Moment>> generate_moments(db::LibraryDatabase* db, const AllVectors& all_vectors,
                                             const MomentParams& params,
                                             const std::filesystem::path& file = moments_json_path());
// The same over the process's library (its vectors as the library facade holds them).
Result<std::vector<Moment>> generate_moments(db::LibraryDatabase* db, const MomentParams& params);
// The stored list; empty when there is no file.
Result<std::vector<Moment>> read_moments(const std::filesystem::path& file = moments_json_path());

}  // namespace qm::service
