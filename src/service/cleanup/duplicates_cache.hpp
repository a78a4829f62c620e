// duplicates_cache: DUPLICATES_CACHE, the last duplicate scan's groups, kept so the clean-up view
// can page through them, and dropped whenever the library loses photos (deletion, purge), so the
// next scan starts afresh instead of offering files that are gone. The groups are the scan's
// JSON answer text. Safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace qm::service {

void store_duplicates_cache(std::string groups);
std::optional<std::string> cached_duplicates();
// Drops the cached scan; logs "[Duplicates] cache invalidated" when there was one.
void invalidate_duplicates_cache();

}  // namespace qm::service
