#include "service/library/derived_caches.hpp"

#include <mutex>

namespace qm::service {
namespace {

std::mutex& drop_mutex() {
    static std::mutex m;
    return m;
}
std::function<void()>& drop_hook() {
    static std::function<void()> hook;
    return hook;
}

}  // namespace

void set_derived_cache_drop(std::function<void()> drop) {
    std::lock_guard lock(drop_mutex());
    drop_hook() = std::move(drop);
}

void drop_derived_caches() {
    std::function<void()> drop;
    {
        std::lock_guard lock(drop_mutex());
        drop = drop_hook();
    }
    if (drop) drop();
}

}  // namespace qm::service
