// derived_caches: what other roads keep about the library's photos that goes stale when photos
// leave the library or move (the duplicate scan's cache): every removal and move road drops it
// through the one hook that start-up installs, so this floor names none of them. Safe from any
// thread.
#pragma once

#include <functional>

namespace qm::service {

// Empty (the default, and tests that build no such cache): a drop does nothing.
void set_derived_cache_drop(std::function<void()> drop);
void drop_derived_caches();

}  // namespace qm::service
