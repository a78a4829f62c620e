#include "service/library/derived_caches.hpp"

#include "core/guarded.hpp"

namespace qm::service {
namespace {

core::Guarded<std::function<void()>>& drop_hook() {
    static core::Guarded<std::function<void()>> hook;
    return hook;
}

}  // namespace

void set_derived_cache_drop(std::function<void()> drop) { *drop_hook().lock() = std::move(drop); }

void drop_derived_caches() {
    // Run outside the lock: the drop takes the cache's own lock and logs.
    const auto drop = drop_hook().with([](const std::function<void()>& f) { return f; });
    if (drop) drop();
}

}  // namespace qm::service
