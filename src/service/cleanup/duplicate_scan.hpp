// duplicate_scan: the duplicate scan behind find_duplicates_all. Stage 1 groups photos by their
// content fingerprint; stage 2 pairs the other photos' unit vectors at a floor of at most 0.7
// and groups them at the user's threshold. The last completed scan is cached (duplicates_cache)
// so a rescan of the same photos at a threshold not below the floor only regroups. Cancel points
// after stage 1 and every 256 rows of the pair search; a cancelled scan answers an empty result
// marked cancelled. Blocking: run it on the blocking pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <memory>
#include <utility>

#include "platform/error.hpp"
#include "db/cleanup_queries.hpp"
#include "records/cleanup_records.hpp"

namespace qm::service {

using DuplicateProgressSink = std::function<void(const DuplicateProgress&)>;

inline constexpr float kDefaultDuplicateThreshold = 0.92F;
inline constexpr float kPairFloor = 0.7F;
// The most pairs a scan holds (12 bytes each) before it raises its pair floor towards the
// user's threshold; a library's loose pairs at 0.7 can number in the hundreds of millions.
inline constexpr std::size_t kCachedPairCap = 5'000'000;

std::atomic<bool>& dedup_cancel();
void cancel_dedup_scan();  // sets the flag and logs "[Duplicates] Cancel requested"

// Where a scan reads the library (the process-wide database and vector store by default), and
// how many pairs it may hold.
struct DuplicateSources {
    std::function<Result<std::vector<db::DedupCandidate>>()> rows;
    // Every live (path, vector) without a scope; the scope paths' vectors, in their order, with one.
    std::function<Result<std::vector<std::pair<std::string, std::vector<float>>>>(const std::vector<std::string>*)>
        vectors;
    std::function<std::shared_ptr<const void>()> generation;  // the current vector snapshot
    std::size_t pair_budget = kCachedPairCap;
};
DuplicateSources library_duplicate_sources();

Result<DuplicateScanResult> find_duplicates(const DuplicateSources& sources, std::optional<double> threshold,
                                            std::optional<std::vector<std::string>> scope,
                                            const DuplicateProgressSink& progress);
Result<DuplicateScanResult> find_duplicates(std::optional<double> threshold,
                                            std::optional<std::vector<std::string>> scope,
                                            const DuplicateProgressSink& progress);

}  // namespace qm::service
