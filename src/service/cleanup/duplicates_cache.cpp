/*
 * Holds one finished scan in a mutex-guarded slot for the whole process; a store replaces the old
 * record, and a lookup uses it only while key, snapshot and pair floor fit the request.
 */
#include "service/cleanup/duplicates_cache.hpp"

#include <mutex>

#include "core/log/logger.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::cleanup::duplicates";

struct Slot {
    std::mutex mutex;
    std::optional<CachedScan> scan;
};

Slot& slot() {
    static Slot s;
    return s;
}

// Compares owners, not addresses, so a new snapshot at a freed address cannot match an old record.
// Without a current snapshot, only a record that never had one matches.
bool same_generation(const std::weak_ptr<const void>& cached, const std::shared_ptr<const void>& current) {
    if (!current) return cached.owner_before(std::weak_ptr<const void>{}) == false &&
                          std::weak_ptr<const void>{}.owner_before(cached) == false;
    if (cached.expired()) return false;
    return !cached.owner_before(current) && !current.owner_before(cached);
}

}  // namespace

void store_duplicates_cache(CachedScan scan) {
    std::lock_guard lock(slot().mutex);
    slot().scan = std::move(scan);
}

bool with_cached_scan(const std::string& key, const std::shared_ptr<const void>& generation, float threshold,
                      const std::function<void(const CachedScan&)>& f) {
    // The mutex is not recursive, so f must not store or invalidate.
    std::lock_guard lock(slot().mutex);
    const auto& s = slot().scan;
    if (!s || s->key != key || !(threshold >= s->pair_threshold) || !same_generation(s->generation, generation))
        return false;
    f(*s);
    return true;
}

void invalidate_duplicates_cache() {
    bool had = false;
    {
        std::lock_guard lock(slot().mutex);
        had = slot().scan.has_value();
        slot().scan.reset();
    }
    if (had) log::info(kLog, "[Duplicates] cache invalidated");
}

}  // namespace qm::service
