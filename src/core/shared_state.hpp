// shared_state: process-wide values shared by every thread. Each is built by its first user
// (a build-once cell; a failed build stays failed) and lives until the process ends. Flags and
// counters are atomics; everything else is reachable only under its own lock (Guarded).
// Values whose types belong to a subsystem that is not built yet (the search page cache, the
// in-flight and recent search lists, the thumbnail scheduler handle) join here with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async_mutex.hpp"
#include "core/async_notify.hpp"
#include "core/guarded.hpp"
#include "core/lru_map.hpp"

namespace qm::core {

using MonotonicInstant = std::chrono::steady_clock::time_point;
using StringLru = LruMap<std::string, std::string>;

inline constexpr std::size_t kThumbPathCacheCapacity = 20'000;

// The full-scan embed task's status, as the commands see it.
struct EmbedStatus {
    std::string status;
    std::optional<std::string> error;
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    bool running = false;
};

// CLIP_CHILD_PROCESS: true in a probe or CLIP worker process, which never start workers of their own.
std::atomic<bool>& clip_child_process();
// EMBED_STOP_REQUESTED: the embed task stops at its next batch when set.
std::atomic<bool>& embed_stop_requested();

// NEXT_SEARCH_ID: starts at 1; take ids with take_search_id(), never reused within a run.
std::atomic<std::uint64_t>& next_search_id();
std::uint64_t take_search_id();

// LAST_USER_ACTIVITY, BLURHASH_PAUSED, EMBED_STATUS: users may keep the handle.
std::shared_ptr<Guarded<std::optional<MonotonicInstant>>> last_user_activity();
std::shared_ptr<Guarded<bool>> blurhash_paused();
std::shared_ptr<Guarded<EmbedStatus>> embed_status();

AsyncNotify& permit_notify();                                   // PERMIT_NOTIFY
// EMBED_TASK_LOCK: held by the embed task, embed_paths and the vector backfill while they work;
// the exit check and the tray's status text only test it (is_locked), never wait.
AsyncMutex& embed_task_lock();
Guarded<StringLru>& thumb_path_cache();                         // THUMB_PATH_CACHE: image path -> thumbnail path

// LOGICAL_CORES: the logical processor count, read once (0 when unknown).
unsigned logical_cores();

}  // namespace qm::core
