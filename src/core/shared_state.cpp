/*
 * Holds the process-wide values behind accessor functions, so that each is built on first use and
 * later calls reach the same object. Plain flags are static atomics; the other values sit in
 * build-once cells that are allocated and never freed.
 */
#include "core/shared_state.hpp"

#include "core/once_cell.hpp"
#include "platform/processors.hpp"

namespace qm::core {
namespace {

// Cells are never destroyed: detached threads may still use them while the process exits.
template <class T>
OnceCell<T>& leaked_cell() {
    // Each call allocates a new cell, so an accessor must keep the result in a function-local
    // static, which the language initialises once even when several threads arrive together.
    return *new OnceCell<T>;
}

}  // namespace

std::atomic<bool>& clip_child_process() {
    // An atomic<bool> has a trivial destructor, so it needs no leaked cell to stay usable during
    // exit.
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<bool>& embed_stop_requested() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<std::uint64_t>& next_search_id() {
    static auto& cell = leaked_cell<std::atomic<std::uint64_t>>();
    return cell.get_or_init([] { return std::atomic<std::uint64_t>(1); });
}

// fetch_add answers the value before the addition in one atomic step: the first taker gets 1, the
// next 2.
std::uint64_t take_search_id() { return next_search_id().fetch_add(1); }

std::shared_ptr<Guarded<std::optional<MonotonicInstant>>> last_user_activity() {
    using T = std::shared_ptr<Guarded<std::optional<MonotonicInstant>>>;
    static auto& cell = leaked_cell<T>();
    // The caller receives its own shared_ptr to the one object the cell keeps.
    return cell.get_or_init([] { return std::make_shared<Guarded<std::optional<MonotonicInstant>>>(); });
}

std::shared_ptr<Guarded<bool>> blurhash_paused() {
    using T = std::shared_ptr<Guarded<bool>>;
    static auto& cell = leaked_cell<T>();
    return cell.get_or_init([] { return std::make_shared<Guarded<bool>>(false); });
}

std::shared_ptr<Guarded<EmbedStatus>> embed_status() {
    using T = std::shared_ptr<Guarded<EmbedStatus>>;
    static auto& cell = leaked_cell<T>();
    return cell.get_or_init([] { return std::make_shared<Guarded<EmbedStatus>>(); });
}

AsyncNotify& permit_notify() {
    static auto& cell = leaked_cell<AsyncNotify>();
    return cell.get_or_init([] { return AsyncNotify(); });
}

AsyncMutex& embed_task_lock() {
    static auto& cell = leaked_cell<AsyncMutex>();
    return cell.get_or_init([] { return AsyncMutex(); });
}

Guarded<StringLru>& thumb_path_cache() {
    static auto& cell = leaked_cell<Guarded<StringLru>>();
    return cell.get_or_init([] { return Guarded<StringLru>(kThumbPathCacheCapacity); });
}

unsigned logical_cores() {
    static auto& cell = leaked_cell<unsigned>();
    return cell.get_or_init([] { return platform::logical_core_count(); });
}

}  // namespace qm::core
