// gpu_recovery: keeps image embedding working through GPU faults. Three consecutive failed
// runs of the main image session judge the main provider failed; images then go to a CPU
// fallback session built on first need. After a GPU reset the main session is probed again
// at most every 5 minutes (fewer than 3 resets per process), and rebuilt when probes keep
// failing; a provider that failed for another reason is recorded in failed_eps.
// The state is process-wide atomics that outlive an engine unload; times are monotonic ms.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "ml/engine/clip_sessions.hpp"
#include "platform/error.hpp"

namespace qm::ml {

struct GpuRecoveryState {
    std::atomic<bool> main_ep_failed{false};
    std::atomic<std::uint64_t> main_ep_fail_streak{0};
    std::atomic<std::uint64_t> last_gpu_failure_ms{0};  // 0: none, no probing
    std::atomic<std::uint64_t> gpu_reset_count{0};
    std::atomic<bool> recovery_probe_busy{false};
    std::atomic<std::uint64_t> probe_fail_streak{0};
    std::atomic<std::uint64_t> rebuild_failures{0};
};
GpuRecoveryState& gpu_recovery();

inline constexpr std::uint64_t kProbeSpacingMs = 300'000;

// The accounting of one failed main-session run; the caller holds the image-session lock.
void note_main_session_failure(const RunError& error);
// Whether the main provider may be used again (probes and rebuilds as above).
bool gpu_recovery_probe(ClipSessions& engine);
bool probe_main_session(ClipSessions& engine);
bool rebuild_main_session(ClipSessions& engine);
// The CPU fallback session, built on first need; on success the returned lock holds cpu_lock
// and engine.cpu_fallback_session is set.
Result<std::unique_lock<std::mutex>> get_or_build_cpu_img_session(ClipSessions& engine);

}  // namespace qm::ml
