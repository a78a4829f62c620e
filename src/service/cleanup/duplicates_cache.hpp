// duplicates_cache: DUPLICATES_CACHE, what the last completed duplicate scan found before it
// grouped (its members, the pairs down to its pair threshold, the exact groups), so a rescan of
// the same photos at a threshold not below that floor only regroups. The key names the photos
// scanned ("all" or a scope key); the generation is the vector snapshot the scan read, so any
// index write (which publishes a new snapshot) makes the record stale. Deletion and purge drop it.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/cleanup_records.hpp"
#include "service/cleanup/similar_grouping.hpp"

namespace qm::service {

struct CachedScan {
    std::string key;
    std::weak_ptr<const void> generation;  // the snapshot the scan read; empty without a store
    std::vector<DuplicatePhoto> nodes;
    std::vector<SimilarPair> pairs;
    std::vector<DuplicateGroup> exact_groups;
    std::uint64_t candidates = 0;
    float pair_threshold = 0;
};

void store_duplicates_cache(CachedScan scan);
// Runs `f` on the record under the cache lock when key, generation and floor rule match (a NaN
// threshold never does); answers whether it ran.
bool with_cached_scan(const std::string& key, const std::shared_ptr<const void>& generation, float threshold,
                      const std::function<void(const CachedScan&)>& f);
// Drops the cached scan; logs "[Duplicates] cache invalidated" when there was one.
void invalidate_duplicates_cache();

}  // namespace qm::service
